# read_repo(): an AT Protocol repository export as a data frame of its records.
# The native routine repo_table() (src/readers/repo.cpp) does the work over the
# archive's bytes: the index of blocks by CID, the checks of blocks against
# their CIDs, the commit, the walk of the search tree, the records' decoding.

#' Read an AT Protocol repository export
#'
#' `read_repo()` reads a repository export (a CAR archive whose first root is
#' the signed commit, as `com.atproto.sync.getRepo` gives it) and returns its
#' records in key order, found by walking the repository's search tree from
#' the commit.
#'
#' Blocks may come in any order; a CID given twice keeps its last block. With
#' `verify = TRUE` each block the reader uses (the commit, the tree's nodes, the
#' records) is hashed and compared with its CID first; a block that does not
#' match is treated as missing. Blocks whose hash the package cannot compute
#' are used unchecked. The commit's signature is not checked (that needs the
#' account's public key, which the export does not hold).
#'
#' @section Problems:
#' Reading goes on past damage with what can be read. When something is wrong,
#' one warning of class `libquarn_repo_problem` is signalled, whose field
#' `problems` is a data frame with columns `key` (the record's key, or for a
#' node the last key read before it, `""` at the start), `cid` and `problem`.
#' Problems are: `"commit missing"`, `"commit does not decode: ..."`,
#' `"commit has no tree link"`, `"node missing"`, `"node does not decode: ..."`,
#' `"not a tree node"`, `"prefix longer than the previous key"`,
#' `"key out of order"`, `"key is not collection/rkey"`, `"node reached twice"`,
#' `"tree too deep"`, `"record missing"` and `"record does not decode: ..."`. A
#' block that fails verification gives `"... missing (its block does not match
#' its CID)"`. Below a node that is missing or damaged, nothing is read; a
#' record that is missing gives a row with a `NULL` record. An archive whose
#' blocks end in damage is read up to it, with a warning of class
#' `libquarn_incomplete`.
#'
#' @param con A file path (one string), or a connection, as for [read_car()];
#'   CAR version 2 files are read through the archive they carry.
#' @param collection `NULL` for every record, or one collection (an NSID such
#'   as `"app.bsky.feed.post"`) for its records with their fields as columns.
#' @param verify Check each block used against its CID (`TRUE` or `FALSE`).
#' @return Without `collection`, a data frame with a row per record, in key
#'   order, and columns `collection`, `rkey`, `uri` (`at://<did>/<collection>/<rkey>`),
#'   `cid` (the record's CID text) and `record` (a list of the records as
#'   [read_car()] gives their blocks, `NULL` where the export lacks the block).
#'   With `collection`, that collection's rows with columns `rkey`, `uri`, `cid`
#'   and then one column per top-level field of the records (see Details).
#'
#'   The attribute `"commit"` is a list: `did`, `version` (an integer), `rev`
#'   (text; `NULL` for version 2 commits, which have none), `data` (the root
#'   node's CID text), `prev` (CID text, or `NULL`), `sig` (a raw vector) and
#'   `cid` (the commit's own CID text). It is absent when the commit cannot be
#'   read.
#' @details With `collection`, the records' fields become columns as the
#'   package's frame builder makes them: in order of first appearance, a
#'   field whose values are maps gives way to its own fields (`reply.parent.uri`),
#'   and a column is logical, integer, double or character when all its values
#'   are (links are CID texts), `NA` where a record lacks the field, else a
#'   list. A record missing from the export is `NA` in every field. Names that
#'   clash with `rkey`, `uri` or `cid` are made unique with [make.unique()].
#' @seealso [read_car()] for the blocks themselves; [read_firehose()] for the
#'   event stream.
#' @examples
#' path <- system.file("extdata", "repo-export.car", package = "libquarn")
#' repo <- read_repo(path)
#' table(repo$collection)
#' attr(repo, "commit")$did
#' posts <- read_repo(path, "app.bsky.feed.post")
#' head(posts[c("rkey", "createdAt", "text")])
#' @export
read_repo <- function(con, collection = NULL, verify = TRUE) {
  call <- sys.call()
  if (!is.null(collection) && (!is.character(collection) || length(collection) != 1L || is.na(collection) ||
                               !nzchar(collection))) {
    stop(errorCondition("`collection` must be NULL or one collection name (a string)", call = call))
  }
  if (!is.logical(verify) || length(verify) != 1L || is.na(verify)) {
    stop(errorCondition("`verify` must be TRUE or FALSE", call = call))
  }
  input <- open_input(con, call)
  on.exit(close_input(input))
  bytes <- read_car_bytes(input, call)
  # The header fails as read_car()'s does; the rest as the repository's.
  car_header_of(bytes, call)
  out <- with_call(repo_table(bytes, verify, if (is.null(collection)) "" else enc2utf8(collection)), call,
                   "the repository")
  rm(bytes)
  problems <- attr(out, "problems")
  stop_at <- attr(out, "stop")
  attr(out, "problems") <- NULL
  attr(out, "stop") <- NULL
  if (!is.null(stop_at)) warn_incomplete(stop_at, count_value(stop_at$sections), "blocks", call)
  if (nrow(problems) > 0L) warn_repo_problems(problems, call)
  if (is.null(collection)) return(out)
  commit <- attr(out, "commit")
  fields <- attr(out, "fields")
  out <- if (is.null(fields)) {
    records_to_frame(out[c("rkey", "uri", "cid")], out$record)
  } else {
    join_fields(unclass(out)[c("rkey", "uri")], fields)
  }
  attr(out, "commit") <- commit
  out
}

# Columns `front` and then the frame builder's frame of the records' fields
# (whose first column is `cid`), names made unique.
join_fields <- function(front, fields) {
  columns <- c(front, unclass(fields)[names(fields)])
  names(columns) <- make.unique(names(columns))
  new_frame(columns, nrow(fields))
}

warn_repo_problems <- function(problems, call) {
  n <- nrow(problems)
  kinds <- table(sub(":.*", "", problems$problem))
  shown <- paste(sprintf("%s (%d)", names(kinds), as.integer(kinds)), collapse = ", ")
  warning(warningCondition(
    sprintf("the repository has %d %s: %s; see the warning's field `problems`", n,
            if (n == 1L) "problem" else "problems", shown),
    class = "libquarn_repo_problem", call = call, problems = problems))
}

# The records' top-level fields as columns behind `front` (a data frame of the
# same rows), made in R: the fallback for records the native frame builder
# cannot take (a text an R string cannot hold). A field is an atomic column
# when every record holds one logical, number or text in it (or nothing: NA),
# and a list column otherwise.
records_to_frame <- function(front, records) {
  fields <- unique(unlist(lapply(records, names), use.names = FALSE))
  columns <- lapply(fields, function(field) {
    values <- lapply(records, function(r) r[[field]])
    simple_column(values)
  })
  names(columns) <- fields
  all <- c(as.list(front), columns)
  names(all) <- make.unique(names(all))
  new_frame(all, nrow(front))
}

simple_column <- function(values) {
  if (length(values) == 0L) return(logical(0))
  absent <- vapply(values, is.null, NA)
  scalar <- vapply(values, function(v) {
    is.null(attributes(v)) && length(v) == 1L && typeof(v) %in% c("logical", "integer", "double", "character")
  }, NA)
  if (!all(absent | scalar) || all(absent)) return(values)
  types <- unique(vapply(values[!absent], typeof, ""))
  if (length(types) > 1L && !all(types %in% c("integer", "double"))) return(values)
  values[absent] <- list(NA)
  unlist(values, use.names = FALSE)
}

# A data frame from a list of columns of `n` rows, as the native routines make
# one: class "data.frame" and compact row names.
new_frame <- function(columns, n) {
  structure(columns, class = "data.frame", row.names = .set_row_names(as.integer(n)))
}
