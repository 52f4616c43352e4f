# Progress of the paged readers, drawn with cli: the bytes handed over (of how
# many, with a bar, a percentage and an ETA when the total is known), the blocks
# or values so far and the rate. cli throttles the drawing; the bar is shown
# once the reading has lasted `getOption("cli.progress_show_after")` seconds
# (2 by default) and is cleared when the reading ends, fails or is interrupted.
#
# The total is known for a plain file read by path (or a file() connection not
# yet opened). For a compressed file that the package decompresses itself (by
# path, or a file() connection not yet opened) the share is that of the
# compressed file read so far, which the decompressor tells: the bar, the
# percentage and the ETA follow the compressed bytes, while the bytes shown and
# the rate are of the decompressed data. Elsewhere (a stream, an address,
# R's own decompression) the bar shows the bytes, the count and the rate
# without a percentage.

#' Whether the readers report progress by default
#'
#' `show_progress()` is the default of the `verbose` argument of
#' [stream_car()] and [stream_dag_cbor_multi()]. It is `TRUE` when the option
#' `libquarn.show_progress` is `TRUE` (its default) in an interactive session,
#' and `FALSE` inside knitr, while an R Markdown notebook chunk runs and under
#' testthat, the same decision readr makes for its progress bars. Progress is
#' never drawn inside knitr, where it would land in the document, even with
#' `verbose = TRUE`.
#'
#' @return `TRUE` or `FALSE`.
#' @examples
#' show_progress()
#' # Never in this session:
#' options(libquarn.show_progress = FALSE)
#' show_progress()
#' options(libquarn.show_progress = NULL)
#' @export
show_progress <- function() {
  isTRUE(getOption("libquarn.show_progress", TRUE)) && interactive() && !in_knitr() &&
    !isTRUE(getOption("rstudio.notebook.executing")) && !identical(Sys.getenv("TESTTHAT"), "true")
}

in_knitr <- function() isTRUE(getOption("knitr.in.progress"))

# A progress record for a reader, tied to the reader's frame (`envir`): cli
# ends its bar when that frame is left, however it is left.
start_progress <- function(verbose, input, unit, envir = parent.frame()) {
  progress <- new.env(parent = emptyenv())
  progress$on <- isTRUE(verbose) && !in_knitr()
  progress$unit <- unit
  progress$total <- bytes_left(input)
  # A compressed file: the bar follows the position in it.
  progress$input <- input
  progress$compressed <- is.na(progress$total) && !is.null(input$native) && !is.na(input$compressed_size) &&
    input$compressed_size > 0
  if (progress$compressed) progress$total <- input$compressed_size
  progress$start <- Sys.time()
  progress$read <- 0
  progress$envir <- envir
  progress$id <- NULL
  progress$drawn <- FALSE
  progress$last_draw <- -Inf
  progress
}

progress_format <- function(known, compressed = FALSE) {
  if (known && compressed) {
    paste("{cli::pb_bar} {cli::pb_percent} | {cli::pb_extra$bytes} | {cli::pb_extra$count} |",
          "{cli::pb_extra$rate}/s | ETA {cli::pb_eta}")
  } else if (known) {
    paste("{cli::pb_bar} {cli::pb_percent} | {cli::pb_current_bytes} of {cli::pb_total_bytes} |",
          "{cli::pb_extra$count} | {cli::pb_rate_bytes} | ETA {cli::pb_eta}")
  } else {
    "{cli::pb_spin} {cli::pb_current_bytes} | {cli::pb_extra$count} | {cli::pb_rate_bytes}"
  }
}

# Reports `bytes` handed over and `count` blocks or values. The bar is drawn at
# most every 0.2 seconds and not before cli's `cli.progress_show_after`; the last
# report ends it and writes one line saying what was read.
report_progress <- function(progress, bytes, count, last = FALSE) {
  if (!progress$on) return(invisible())
  known <- !is.na(progress$total) && progress$total > 0
  compressed <- isTRUE(progress$compressed)
  now <- elapsed(progress)
  extra <- list(count = count_text(count, progress$unit))
  # A compressed file: the position is that in the compressed file.
  at <- bytes
  if (compressed) {
    at <- progress$input$compressed_taken
    extra$bytes <- format_bytes(bytes)
    extra$rate <- format_bytes(bytes / max(now, 1e-3))
  }
  if (is.null(progress$id)) {
    progress$id <- cli::cli_progress_bar(
      type = "custom", total = if (known) progress$total else NA, format = progress_format(known, compressed),
      extra = extra, clear = TRUE, .envir = progress$envir
    )
  }
  show_after <- getOption("cli.progress_show_after", 2)
  if (!last && now >= show_after && now - progress$last_draw >= 0.2) {
    cli::cli_progress_update(set = min(at, if (known) progress$total else Inf), extra = extra,
                             id = progress$id, force = TRUE, .envir = progress$envir)
    progress$drawn <- TRUE
    progress$last_draw <- now
  }
  if (last) {
    cli::cli_progress_done(id = progress$id, .envir = progress$envir)
    progress$id <- NULL
    progress$drawn <- FALSE
    of <- if (compressed) {
      paste(" from", format_bytes(progress$total), "compressed")
    } else if (known) {
      paste(" of", format_bytes(progress$total))
    } else {
      ""
    }
    message(sprintf("Read %s%s, %s, in %s (%s/s)", format_bytes(bytes), of, extra$count,
                    format_seconds(now), format_bytes(bytes / max(now, 1e-3))))
  }
  invisible()
}

# Clears the bar off its line before a handler runs, so that what the handler
# prints starts a line of its own; the next report draws the bar again. Only a
# dynamic terminal keeps the bar on a line that output could share: elsewhere
# cli writes each update as a line of its own.
progress_pause <- function(progress) {
  if (!isTRUE(progress$on) || !isTRUE(progress$drawn)) return(invisible())
  if (cli::is_dynamic_tty()) {
    cat("\r", strrep(" ", max(cli::console_width(), 1L)), "\r", sep = "",
        file = cli::cli_output_connection())
  }
  progress$drawn <- FALSE
  progress$last_draw <- -Inf
  invisible()
}

elapsed <- function(progress) as.numeric(difftime(Sys.time(), progress$start, units = "secs"))

format_seconds <- function(s) if (s < 60) sprintf("%.1f s", s) else sprintf("%.0f min %02.0f s", s %/% 60, s %% 60)

format_bytes <- function(n) {
  units <- c("B", "kB", "MB", "GB", "TB")
  k <- if (n < 1000) 1L else min(length(units), floor(log(n, 1000)) + 1L)
  if (k == 1L) sprintf("%.0f B", n) else sprintf("%.1f %s", n / 1000^(k - 1L), units[k])
}
