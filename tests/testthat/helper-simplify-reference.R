# The records of a reader's list as a data frame, written in plain R from the
# rules the native frame builder (src/ipld/r/to_frame.hpp) follows, for the
# tests to compare it with. `values` is a list as read_car()$blocks or
# read_dag_cbor_multi() gives it, `cids` the CID text of each value (or NULL).
# Gives list(frame, left_out). Also sourced by the R fuzz harness.

simplify_reference <- function(values, cids = NULL, type = NULL, columns = NULL) {
  is_map <- function(x) is.list(x) && !is.null(names(x))
  is_text <- function(x) is.character(x) && length(x) == 1L
  field <- function(m, key) {  # by position: m[[""]] would not find the empty key
    i <- match(key, names(m))
    if (is.na(i)) NULL else m[[i]]
  }
  kind <- function(x) {
    if (is.logical(x)) "bool"
    else if (is.integer(x)) "int"
    else if (is.double(x)) "double"
    else if (is.character(x)) "text"
    else if (is.raw(x)) "bytes"
    else if (is_map(x)) "map"
    else "array"
  }
  # The type that values of these kinds make, or NA when they make none.
  atomic_type <- function(kinds) {
    if (all(kinds == "bool")) "logical"
    else if (all(kinds == "int")) "integer"
    else if (all(kinds %in% c("int", "double"))) "double"
    else if (all(kinds == "text")) "character"
    else NA_character_
  }
  na_of <- list(logical = NA, integer = NA_integer_, double = NA_real_, character = NA_character_)
  atomic <- function(cells, type) {
    vapply(cells, function(v) if (is.null(v)) na_of[[type]] else as.vector(v, type), na_of[[type]])
  }
  array_cell <- function(a) {
    if (length(a) == 0L) return(a)
    kinds <- vapply(a, function(e) if (is.null(e) || is.list(e) || is.raw(e)) "other" else kind(e), "")
    type <- atomic_type(kinds)
    if (is.na(type)) a else atomic(a, type)
  }
  column <- function(cells) {
    present <- cells[!vapply(cells, is.null, TRUE)]
    if (length(present) == 0L) return(rep(NA, length(cells)))
    kinds <- vapply(present, kind, "")
    type <- atomic_type(kinds)
    if (!is.na(type)) return(atomic(cells, type))
    if (all(kinds == "array")) return(lapply(cells, function(a) if (is.null(a)) NULL else array_cell(a)))
    cells  # byte strings, or a mix of kinds: the values as they are
  }
  # The columns below the maps `maps` (NULL where a row has none), in order
  # of first appearance; a field of maps alone gives way to its own.
  columns_of <- function(maps, prefix) {
    keys <- unique(unlist(lapply(maps, names)))
    out <- list()
    paths <- character(0)
    for (key in keys) {
      cells <- lapply(maps, function(m) if (is.null(m)) NULL else field(m, key))
      present <- cells[!vapply(cells, is.null, TRUE)]
      if (length(present) > 0L && all(vapply(present, is_map, TRUE))) {
        inner <- columns_of(cells, paste0(prefix, key, "."))
        out <- c(out, inner$columns)
        paths <- c(paths, inner$paths)
      } else {
        out[[length(out) + 1L]] <- column(cells)
        paths <- c(paths, paste0(prefix, key))
      }
    }
    list(columns = out, paths = paths)
  }

  keep <- vapply(values, is_map, TRUE)
  if (!is.null(type)) {
    keep <- keep & vapply(values, function(v) {
      t <- if (is_map(v)) field(v, "$type") else NULL
      is_text(t) && t %in% type
    }, TRUE)
  }
  rows <- unname(values[keep])
  n <- length(rows)
  found <- columns_of(rows, "")
  cols <- found$columns
  labels <- found$paths
  if (!is.null(columns)) {
    at <- match(columns, labels)
    cols <- lapply(at, function(i) if (is.na(i)) rep(NA, n) else cols[[i]])
    given <- names(columns)
    labels <- if (is.null(given)) unname(columns) else ifelse(is.na(given) | given == "", unname(columns), given)
  }
  if (!is.null(cids)) {
    cols <- c(list(unname(cids[keep])), cols)
    labels <- c("cid", labels)
  }
  frame <- structure(cols, names = make.unique(as.character(labels), sep = "."), class = "data.frame",
                     row.names = .set_row_names(n))
  list(frame = frame, left_out = sum(!keep))
}
