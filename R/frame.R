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

# Joins runs of an archive's kept blocks (car_page()'s "rows": list(data,
# offsets, sizes, reads, cids)), in file order, as one call over all of them
# would have kept them: a CID keeps its first place and its last block (every
# block here decoded, so a later one always takes over).
join_rows <- function(parts) {
  parts <- parts[vapply(parts, function(p) length(p$cids) > 0L, TRUE)]
  if (length(parts) == 0L) {
    return(list(data = raw(0), offsets = numeric(), sizes = numeric(), reads = numeric(), cids = character()))
  }
  if (length(parts) == 1L) return(parts[[1L]])
  pick <- function(field) unlist(lapply(parts, `[[`, field), use.names = FALSE)
  shift <- data_shifts(parts)
  offsets <- unlist(Map(function(p, s) p$offsets + s, parts, shift[seq_along(parts)]), use.names = FALSE)
  cids <- pick("cids")
  sizes <- pick("sizes")
  reads <- pick("reads")
  data <- data_pieces(parts)  # the frame routines take the pieces as they are: no copy
  if (anyDuplicated(cids)) {
    first <- cids[!duplicated(cids)]
    last <- length(cids) + 1L - match(first, rev(cids))
    offsets <- offsets[last]
    sizes <- sizes[last]
    reads <- reads[last]
    cids <- first
  }
  list(data = data, offsets = offsets, sizes = sizes, reads = reads, cids = cids)
}

# Joins runs of values' slices (list(data, offsets, sizes), offsets in data).
# Joined, `data` is the list of the runs' bytes, which the frame routines take
# as their bytes back to back.
join_slices <- function(parts) {
  if (length(parts) == 0L) return(list(data = raw(0), offsets = numeric(), sizes = numeric()))
  if (length(parts) == 1L) return(parts[[1L]])
  shift <- data_shifts(parts)
  list(data = data_pieces(parts),
       offsets = unlist(Map(function(p, s) p$offsets + s, parts, shift[seq_along(parts)]), use.names = FALSE),
       sizes = unlist(lapply(parts, `[[`, "sizes"), use.names = FALSE))
}

# The bytes of parts whose `data` is a raw vector or a list of them (parts
# joined before), as one list of raw vectors; and where each part's bytes
# begin in them all.
data_pieces <- function(parts) {
  do.call(c, lapply(parts, function(p) if (is.list(p$data)) p$data else list(p$data)))
}
data_shifts <- function(parts) {
  sizes <- vapply(parts, function(p) if (is.list(p$data)) sum(as.numeric(lengths(p$data))) else length(p$data), 0)
  cumsum(c(0, sizes))
}

# The frames of joined rows and slices.
rows_frame <- function(rows, shape) {
  built_frame(frame_of_blocks(rows$data, rows$offsets, rows$sizes, rows$reads, rows$cids, shape$type,
                              shape$columns))
}
slices_frame <- function(slices, shape) {
  built_frame(frame_of_values(slices$data, slices$offsets, slices$sizes, NULL, shape$type, shape$columns))
}
