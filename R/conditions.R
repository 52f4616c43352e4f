# The conditions the readers raise, in words an R user can act on. The decoders
# keep their own fault report and "User function panicked: " error; a reader
# turns a decoder's failure into an error that says what could not be read, why
# and where, with the decoder's reason text kept in parentheses so it can still
# be searched for, and keeps the report (with its C++ source place) quiet.

# Evaluates a decoder's call so that its failure names the reader's call, the
# one the user made, rather than the decoder's inside the reader, and says what
# went wrong in plain words. `what` names what was being read; by default it
# follows from the decoder.
with_call <- function(expr, call, what = NULL) {
  withCallingHandlers(
    tryCatch(expr, libquarn_error = function(e) stop(reader_error(e, call, what))),
    libquarn_report = function(m) invokeRestart("muffleMessage")
  )
}

# The reader's error for a decoder's failure `e`: class, fields and call as the
# decoder's condition has them (the call the reader's), the message in words.
reader_error <- function(e, call, what = NULL) {
  if (is.null(what)) what <- decoded_what(e$function_name)
  message <- paste0("cannot read ", what, ": ", plain_reason(e$reason, e$offset, e$offset_unit))
  structure(
    class = c("libquarn_error", "error", "condition"),
    list(message = message, call = call, function_name = e$function_name, reason = e$reason,
         offset = e$offset, offset_unit = e$offset_unit)
  )
}

decoded_what <- function(function_name) {
  switch(function_name %||% "",
         decode_car = "the CAR header",
         decode_dag_cbor = "a DAG-CBOR value",
         decode_dag_cbor_multi = "a DAG-CBOR value",
         decode_cid = "the CID",
         "the input")
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The decoders' reason texts, by a fixed piece of each, and what they mean.
# The first row whose `text` the reason holds gives the words.
reason_words <- data.frame(
  stringsAsFactors = FALSE,
  text = c(
    "Failed to parse CAR file: unexpected end of file",
    "early eof", "failed to fill whole buffer", "Unexpected end of file.", "unexpected end of file",
    "failed to parse uvarint for header", "empty CAR file", "Only CAR file version 1 is supported",
    "Invalid CAR file", "ld read too large", "encoding is not minimal", "input bytes exceed maximum",
    "Missing key", "Unrecognized CID version", "Failed to parse multihash",
    "Failed to decode unsigned varint format", "CIDv0 cannot be specified in CIDv1 format",
    "Input too short", "Unexpected cbor code", "Number not minimally encoded.", "Unknown cbor tag",
    "non-42 tags are not supported", "Duplicate map key.", "utf-8", "Invalid Cid prefix",
    "Length out of range", "Maximum nesting depth", "NUL character"
  ),
  words = c(
    "a section is too short to hold a block's CID (a section of length zero, as in a zero-filled tail, ends the archive)",
    "the input ends", "the input ends inside a value", "the input ends inside a text or byte string",
    "the input ends",
    "there is no header length (the input is empty or starts with a bad length)",
    "the archive holds nothing", "only CAR version 1 (and the version 1 archive in a version 2 file) can be read",
    "this is not a CAR archive", "a section is longer than 4 MiB, the most an archive may hold",
    "a length is not written in its shortest form", "a length is too large",
    "the header lacks a key it must have", "a CID has an unknown version", "a CID's hash is malformed",
    "a number (varint) is malformed", "a version 0 CID is written in the version 1 form",
    "the text is too short for a CID", "an item of an unexpected kind",
    "a number is not written in its shortest form", "a tag other than 42 (a link)",
    "a tag other than 42 (a link)", "a map has the same key twice", "a text is not valid UTF-8",
    "a link does not start with the byte 0", "a length is larger than the input",
    "values are nested too deeply", "a text holds a NUL character, which an R string cannot hold"
  )
)

# The decoder's reason without the decoder's own prefixes ("Failed to decode
# CAR file: Failed to parse CAR file: early eof" is "early eof").
short_reason <- function(reason) {
  sub("^(Failed to decode (CAR file|CID): )?(Failed to parse CAR file: )?", "", reason)
}

# "the input ends at byte 30 (early eof)": the words for `reason`, where, and
# the decoder's text.
plain_reason <- function(reason, offset = NA_real_, unit = "byte") {
  if (is.null(reason) || is.na(reason)) return("the decoder failed")
  hit <- which(vapply(reason_words$text, grepl, TRUE, x = reason, fixed = TRUE))
  short <- short_reason(reason)
  where <- if (is.null(offset) || is.na(offset)) "" else paste(" at", unit %||% "byte", format_count(offset))
  if (length(hit) == 0L) return(paste0(short, where))
  paste0(reason_words$words[[hit[[1L]]]], where, " (", short, ")")
}

# A whole number with thousands marks: 97,571.
format_count <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)

# "1 value", "97,571 blocks": a count and its unit, singular for one. `unit`
# may be given singular or plural.
count_text <- function(n, unit) {
  singular <- sub("s$", "", unit)
  paste(format_count(n), if (isTRUE(n == 1)) singular else paste0(singular, "s"))
}

# The warning of a reader whose input was not read to its end: `stop` holds
# where reading stopped (a byte offset from the start of the input) and why,
# `read` how many blocks or values were read before it.
warn_incomplete <- function(stop, read, unit, call) {
  message <- sprintf("input not read to its end: reading stopped at byte %s, after %s: %s",
                     format_count(stop$offset), count_text(read, unit), plain_reason(stop$reason))
  warning(warningCondition(message, class = "libquarn_incomplete", call = call, offset = as.numeric(stop$offset),
                           reason = stop$reason, read = read, unit = unit))
}

# A file (or address) that cannot be read.
file_error <- function(path, problem, call) {
  stop(errorCondition(paste0("cannot read '", path, "': ", problem), class = "libquarn_file_error",
                      call = call, path = path))
}

# Compressed data that cannot be decompressed: damage, as R's decompression
# reports it. `offset` counts the bytes decompressed and handed over before it.
decompression_error <- function(path, problem, offset, call) {
  stop(errorCondition(
    sprintf("cannot read '%s': its compressed data is damaged after %s: %s", path,
            count_text(offset, "decompressed bytes"), problem),
    class = c("libquarn_decompression_error", "libquarn_file_error"),
    call = call, path = path, problem = problem, offset = as.numeric(offset)
  ))
}

# Compressed data that ends inside a member: what came before it is handed over
# and the reading goes on as at an input's end, with this warning.
warn_compressed_cut <- function(path, format, offset, call) {
  reason <- sprintf("the %s data ends inside a compressed member", format)
  warning(warningCondition(
    sprintf("input not read to its end: '%s' is cut short: %s, after %s", path, reason,
            count_text(offset, "decompressed bytes")),
    class = c("libquarn_compressed_cut", "libquarn_incomplete"), call = call, path = path,
    offset = as.numeric(offset), reason = reason, read = as.numeric(offset), unit = "bytes"
  ))
}
