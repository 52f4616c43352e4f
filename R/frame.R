# Internal helpers around the native frame builder (quarnreaders'
# frame_of_values; what the frame holds is described in
# src/ipld/r/to_frame.hpp).

# DAG-CBOR values, one raw vector each, into a data frame: `cids` (NULL or a
# character vector of one CID text per value) makes a first column `cid`,
# `type` keeps the maps whose `$type` is one of its texts, `columns` (field
# paths such as "reply.parent.uri", named where a column takes another name)
# picks the columns. Gives list(frame, left_out, undecodable): the values that
# decoded but are not rows, and those that do not decode or hold a text R
# cannot hold.
#' @noRd
values_frame <- function(raw_list, cids = NULL, type = NULL, columns = NULL) {
  stopifnot(is.list(raw_list), all(vapply(raw_list, is.raw, TRUE)))
  sizes <- as.numeric(lengths(raw_list))
  offsets <- cumsum(c(0, sizes))[seq_along(sizes)]
  if (!is.null(cids)) cids <- enc2utf8(as.character(cids))
  if (!is.null(type)) type <- enc2utf8(as.character(type))
  if (!is.null(columns)) {
    nm <- names(columns)
    columns <- enc2utf8(as.character(columns))
    if (!is.null(nm)) names(columns) <- enc2utf8(nm)
  }
  data <- unlist(raw_list, use.names = FALSE)
  if (is.null(data)) data <- raw(0)
  frame_of_values(data, offsets, sizes, cids, type, columns)
}
