#' Decode many CID texts at once
#'
#' `decode_cids()` takes a character vector of CID texts, in any form
#' [decode_cid()] takes, and returns one row per text: its parts as
#' [decode_cid()] gives them, in columns. It is made natively in one pass, so a
#' column of CIDs (the names of an archive's blocks, links in a table of
#' records) is decoded far faster than by calling [decode_cid()] on each.
#'
#' A text that is not a CID (and `NA`) gives a row of `NA`s with a `NULL`
#' digest; the texts that are not CIDs are counted in one warning of class
#' `libquarn_cid_warning`, whose field `rows` holds their positions and
#' `reasons` the reasons [decode_cid()] would give for them.
#'
#' @param x A character vector of CID texts.
#' @return A data frame with one row per element of `x`: `cid` (the CID's own
#'   text, as links and block names are written: `Qm...` for version 0, base32
#'   `b...` for version 1), `version`, `codec`, `hash` (the hash function's
#'   code), `size` (the digest's length) and `digest` (a list of raw vectors).
#'   Codes are integers, their low 32 bits as [decode_cid()] gives them.
#' @seealso [decode_cid()] for one text, and what a failure says.
#' @examples
#' car <- read_car(system.file("extdata", "sample.car", package = "libquarn"))
#' parts <- decode_cids(names(car$blocks))
#' table(parts$codec)
#' decode_cids(c("QmQdXWyUFLBPxZWfzCd6uGAbRDcn5gpfmGXZKhq2HfKsfm", "not a cid"))
#' @export
decode_cids <- function(x) {
  call <- sys.call()
  if (!is.character(x)) {
    stop(errorCondition("`x` must be a character vector of CID texts", call = call))
  }
  out <- cid_table(x)
  failures <- attr(out, "failures")
  attr(out, "failures") <- NULL
  n <- length(failures$row)
  if (n > 0L) {
    shown <- utils::head(unique(failures$reason), 3L)
    warning(warningCondition(
      sprintf("%s of %s %s not a CID (%s %s%s): %s", format(n, big.mark = ","),
              format(length(x), big.mark = ","), if (length(x) == 1L) "text is" else "texts are",
              if (n == 1L) "row" else "rows", paste(utils::head(failures$row, 5L), collapse = ", "),
              if (n > 5L) ", ..." else "", paste(shown, collapse = "; ")),
      class = "libquarn_cid_warning", call = call, rows = failures$row, reasons = failures$reason))
  }
  out
}
