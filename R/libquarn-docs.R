# Documentation only: the package page, and return values, details and examples
# for the functions whose wrappers are generated into libquarn-wrappers.R.

#' libquarn: decode IPLD data into R values
#'
#' Reads the content-addressed data formats of the IPLD family into ordinary R
#' values: DAG-CBOR values ([decode_dag_cbor()], [decode_dag_cbor_multi()]),
#' CAR version 1 archives ([decode_car()]) and CID texts ([decode_cid()]). The
#' vignette `vignette("reading-real-archives", package = "libquarn")` walks
#' through a whole repository export.
#'
#' @section Reading files:
#' The `decode_` functions take the bytes themselves, as a raw vector.
#' [read_car()], [read_dag_cbor()] and [read_dag_cbor_multi()] take a file path
#' (compressed with gzip, bzip2 or xz, or not) or a connection (such as `url()`)
#' instead, read every byte of it and decode them; [stream_car()] and
#' [stream_dag_cbor_multi()] read files of any size a page at a time. When a
#' reader leaves input unread (a file cut short or damaged, bytes after
#' `read_dag_cbor()`'s value), it warns with a condition of class
#' `libquarn_incomplete` that says where reading stopped and why; see
#' [read_car()].
#'
#' @section Which blocks are checked against their CIDs:
#' A CID holds a hash of its block's bytes. [decode_car()] does not compare
#' the two: it takes each block's name from the archive as it stands, so an
#' archive from a source you do not trust can put any value under any CID, the
#' roots included, and following a link gives whatever value the archive's
#' writer chose. Its result cannot be checked afterwards either: it holds
#' decoded values, not the blocks' bytes, and encoding a value again need not
#' give the same bytes. The readers of archives do compare them: [read_car()],
#' [stream_car()] and [read_car_blocks()] (with `verify = TRUE`, the default)
#' hash each block with the hash function its CID names, leave out a block
#' that does not match and name it in a warning of class
#' `libquarn_unverified`; [car_index()] tells per block whether it matches;
#' [read_repo()] and [read_firehose()] treat a block that does not match as
#' missing. The archive still chooses its roots: compare them with a CID from
#' a source you trust.
#'
#' @section How values map to R:
#' | IPLD kind | R value |
#' |---|---|
#' | null | `NULL` |
#' | boolean | logical of length 1 |
#' | integer from -2147483647 to 2147483647 | integer of length 1 |
#' | any other integer (up to 2^64 either way) | double of length 1, the nearest double (exact up to 2^53) |
#' | float | double of length 1, bit for bit (NaN, infinities and negative zero kept) |
#' | string | character of length 1, marked UTF-8 |
#' | bytes | raw vector |
#' | list | unnamed list |
#' | map | named list, keys in byte order; an empty map is a `named list()` |
#' | link | character of length 1: the CID's text (`Qm...` for version 0, `b...` base32 for version 1) |
#'
#' No other attribute is ever set. -2147483648 comes back as a double, because
#' in R that integer is `NA`. A link and a string with the same text cannot be
#' told apart, nor an integer past R's integer range from a float. Strings are
#' marked UTF-8 whatever the session's locale.
#'
#' @section Strict and lenient:
#' The decoder rejects what DAG-CBOR forbids: duplicate map keys, map keys that
#' are not text, integers and lengths not written in their shortest form,
#' indefinite lengths, tags other than 42 (links), text that is not UTF-8,
#' 16-bit floats, `undefined` and the other simple values. It accepts a few
#' things that DAG-CBOR forbids too: map keys in any order (they come back in
#' byte order), 32-bit floats, NaN, infinities and negative zero, and, in
#' [decode_dag_cbor()], any bytes after the value. [decode_car()] reads every
#' block as DAG-CBOR whatever codec its CID names.
#'
#' @section When input is bad:
#' * An argument of the wrong type raises an R error with a short message that
#'   says what was expected, without naming the argument: `decode_car("x")`
#'   fails with "Expected Raw got Strings", `decode_cid(NA)` with "Must not be
#'   NA.", `decode_cid(c("a", "b"))` with "Expected Scalar, got Strings". The
#'   condition has class `c("libquarn_argument_error", "error", "condition")`
#'   and names the argument in its field `argument` (`"data"` or `"cid_str"`),
#'   beside `function_name`, `message` and `call`.
#' * Input that cannot be decoded raises the R error
#'   "User function panicked: " followed by the function's name, for example
#'   "User function panicked: decode_car". The reason is not in the error
#'   message: it comes just before, in a short fault report that names the
#'   function, gives the reason and, on a line of its own, says where in the
#'   input the failure was found: "at byte offset N
#'   of the input" for `data`, "at character offset N of the text" for
#'   `cid_str`, counted from 0 as `bytes_consumed` counts (so offset N is
#'   `data[N + 1]`). It points at the byte that cannot stand (a byte not
#'   allowed there, a number written longer than needed, the first byte of bad
#'   UTF-8, the repeated map key, the first NUL of a text R cannot hold) or at
#'   where the input ended. For `cid_str`, a character outside the base's
#'   alphabet (a misplaced `=` among them) is pointed at where it stands, in
#'   every base, and bytes that end too soon point at the end of the text. Only
#'   one failure has no position line: a text in base10, base36 or base58 (the
#'   bare `Qm` form too) whose characters are all valid but whose bytes are not
#'   a CID, as with `zBn`, because those bases write the bytes as one big
#'   number, so no character stands for the byte at fault.
#' * That error is a condition of class
#'   `c("libquarn_error", "error", "condition")` carrying what the report says,
#'   so R code gets the reason with
#'   `tryCatch(..., libquarn_error = function(e) e$reason)`. Its fields:
#'   `message` and `call` (what [conditionMessage()] and [conditionCall()]
#'   give), `function_name` (for example `"decode_car"`), `reason` (the
#'   report's reason), `offset` (the position as a double, `NA` when the
#'   report has no position line) and `offset_unit` (`"byte"` or
#'   `"character"`, `NA` with no position).
#' * The report is an R message, signalled just before the error: a condition
#'   of class `c("libquarn_report", "message", "condition")` whose `message` is
#'   the report's text, all its lines, each ending in a newline, and whose
#'   other fields are the error's. With no handler, R writes it to the
#'   standard error stream, as it does any message. [suppressMessages()]
#'   silences it, a knitted document keeps it beside the error, and
#'   `withCallingHandlers(..., libquarn_report = function(m) ...)` reads it.
#'   See the examples.
#' * A text or map key holding the character U+0000 (NUL) is valid DAG-CBOR,
#'   but an R string cannot hold it, so a value holding one cannot be decoded
#'   into R. [decode_dag_cbor()] fails on it, pointing at its first NUL; the
#'   other two treat it as a value that does not decode.
#' * [decode_dag_cbor_multi()] never fails on bad data: it returns the values
#'   in front of the first one that does not decode (or that R cannot hold),
#'   and `bytes_consumed` says where that one starts.
#' * [decode_car()] fails only when the archive's header cannot be read. A
#'   damaged archive gives the blocks in front of the damage, and a block whose
#'   bytes do not form a DAG-CBOR value, or form one that R cannot hold, is
#'   left out without replacing an earlier block of its CID, all without an
#'   error.
#' * The readers of files return what the decoders return (with blocks
#'   checked and read by their codec, see [read_car()]), and then warn (class
#'   `libquarn_incomplete`) when input was left unread. Their errors are of
#'   class `libquarn_error` too, with the same fields, but their message says
#'   the reason in words and no fault report comes before them.
#'
#' R stays usable after any failure, and nothing is leaked.
#'
#' @section Nesting:
#' Values nest at most 1024 levels deep. The top-level value is at level 1, and
#' the items of a list, and the keys and values of a map, are one level below
#' it; links, strings and other scalars have nothing below them. A list or map
#' at level 1024 must therefore be empty, and any value at level 1025 fails
#' with "Maximum nesting depth of 1024 exceeded.". The limit keeps hostile input
#' from exhausting the native stack.
#'
#' @examples
#' # The reason for a failure and where it was found, as R values, with the
#' # report silenced.
#' failure <- suppressMessages(
#'   tryCatch(decode_cid("bafy"), libquarn_error = function(e) e)
#' )
#' failure$reason
#' failure$offset
#' failure$offset_unit
#' tryCatch(decode_car(raw(0)), libquarn_error = function(e) e$reason)
#'
#' # The report's text, read by a calling handler that keeps it off the console.
#' report <- NULL
#' withCallingHandlers(
#'   tryCatch(decode_car(raw(0)), libquarn_error = function(e) e$offset),
#'   libquarn_report = function(m) {
#'     report <<- conditionMessage(m)
#'     invokeRestart("muffleMessage")
#'   }
#' )
#' cat(report)
#'
#' # An argument of the wrong type names itself in the condition.
#' tryCatch(decode_car("x"), libquarn_argument_error = function(e) e$argument)
#'
#' # A map with its keys out of order, then a byte that is not read.
#' decode_dag_cbor(as.raw(c(0xa2, 0x61, 0x62, 0x02, 0x61, 0x61, 0x01, 0xff)))
"_PACKAGE"

#' @name decode_dag_cbor
#' @rdname decode_dag_cbor
#' @return The R value of the first DAG-CBOR value in `data`; bytes after it
#'   are ignored. See [libquarn] for how values map to R and what the decoder
#'   accepts.
#' @examples
#' # {"a": 1, "b": [true, null]}
#' decode_dag_cbor(as.raw(c(0xa2, 0x61, 0x61, 0x01, 0x61, 0x62, 0x82, 0xf5, 0xf6)))
#' # 2^32 does not fit R's integers and comes back as a double
#' decode_dag_cbor(as.raw(c(0x1b, 0, 0, 0, 1, 0, 0, 0, 0)))
NULL

#' @name decode_dag_cbor_multi
#' @rdname decode_dag_cbor_multi
#' @return A list of the values read one after another, up to the end of `data`
#'   or the first value that does not decode or that R cannot hold (a text
#'   with a NUL). Its attribute `bytes_consumed`
#'   is the number of bytes those values occupy, so a stream cut short can be
#'   read on from there once more bytes arrive. Bad data never raises an error.
#' @examples
#' # 1, 2 and "abc", then a value cut short
#' x <- decode_dag_cbor_multi(as.raw(c(0x01, 0x02, 0x63, 0x61, 0x62, 0x63, 0x63, 0x61)))
#' x
#' attr(x, "bytes_consumed")
NULL

#' @name decode_cid
#' @rdname decode_cid
#' @return A list with `version`, `codec` and `hash`, itself a list of the
#'   multihash `code`, digest `size` and the `digest` as a raw vector. The codec
#'   says how the block that the CID names is encoded: 113 (0x71) DAG-CBOR, 85
#'   (0x55) raw bytes, 112 (0x70) DAG-PB. Hash code 18 is sha2-256.
#' @details Accepted forms:
#'   * a version 0 CID: 46 characters of base58btc starting `"Qm"`, with no
#'     multibase prefix;
#'   * a version 1 CID in any multibase this package reads, named by its first
#'     character: `0` base2, `7` base8, `9` base10, `f`/`F` base16, `b`/`B`
#'     base32, `c`/`C` base32pad, `v`/`V` base32hex, `t`/`T` base32hexpad, `h`
#'     base32z, `k`/`K` base36, `Z` base58flickr, `z` base58btc, `m` base64,
#'     `M` base64pad, `u` base64url, `U` base64urlpad, and the NUL character
#'     for identity. Bases with a lower and an upper form (base16, base32 and
#'     its kin, base36) accept their symbols in either case; the others are
#'     exact;
#'   * either of them after `"/ipfs/"`: only what follows the first `"/ipfs/"`
#'     is read (`"/ipfs/Qm..."`, or a gateway path holding one); nothing else of
#'     a path or address is removed.
#'
#'   What fails: a text shorter than two characters, a character outside its
#'   base's alphabet or an unknown prefix, bytes that are not a CID (an unknown
#'   version, a version 0 CID written as version 1, a malformed varint or
#'   multihash), or bytes that end too soon. The error's condition (class
#'   `libquarn_error`, see [libquarn]) holds the reason and, in `offset` with
#'   `offset_unit = "character"`, where in the text it was found, counted from
#'   0 in characters (not bytes) of the whole text, the `"/ipfs/"` prefix
#'   included; a text that ends too soon fails at its length. For the bases
#'   read as one big number (base10, base36, base58btc, base58flickr) a bad
#'   character has a position, but bytes that are not a CID have none, since
#'   no one character holds a given byte: `offset` is then `NA`.
#' @examples
#' decode_cid("bafyreigdmqpykrgxyaxtlafqpqhzrb7qy2rh75nldvfd4tucqmqqme5yje")
#' # A version-0 CID ("Qm...") always names a DAG-PB block: codec 112
#' decode_cid("/ipfs/QmQdXWyUFLBPxZWfzCd6uGAbRDcn5gpfmGXZKhq2HfKsfm")$codec
NULL

#' @name decode_car
#' @rdname decode_car
#' @return A list with `header` (the archive's `version` and its `roots` as CID
#'   texts) and `blocks`, a list of the decoded blocks named by their CID texts.
#'   A CID that appears twice gives one block, with the value of the later
#'   block that decodes (whatever that value is, `NULL` included). The order of
#'   the blocks carries no meaning: look them up by name.
#' @details Every block is read as DAG-CBOR, whatever codec its CID names. A
#'   raw block (codec 0x55) holding the four bytes "cccc" comes back as the
#'   text "ccc", since the byte 0x63 starts a text of three bytes; DAG-PB blocks
#'   often come back as small integers such as 18. A block whose bytes do not
#'   form a DAG-CBOR value, or holds a text with a NUL, which R strings cannot
#'   hold, is left out. To know what a block is, read its CID
#'   with [decode_cid()]: codec 113 (0x71) is DAG-CBOR.
#'
#'   Only a header that cannot be read makes `decode_car()` fail (see
#'   [libquarn]); a damaged archive gives the blocks in front of the damage.
#'
#'   Blocks are not checked against the hashes in their CIDs: an archive from a
#'   source you do not trust can put any value under any CID, and the decoded
#'   result cannot be checked afterwards, since it does not hold the blocks'
#'   bytes. [read_car()] checks them (`verify = TRUE`) and reads each block by
#'   its codec; see "Which blocks are checked against their CIDs" in
#'   [libquarn].
#'
#'   [read_car()] reads the archive from a file or a connection.
#' @examples
#' car <- read_car(system.file("extdata", "sample.car", package = "libquarn"))
#' # The header's roots are a character vector; this archive has four, the
#' # first repeated as the last.
#' car$header$roots
#' unique(car$header$roots)
#' index <- car$blocks[[car$header$roots[[1]]]]
#' # follow a link to another block
#' post <- car$blocks[[index$posts[[1]]]]
#' post$text
#'
#' # What each block is, by the codec of its CID: 113 DAG-CBOR, 85 raw
#' vapply(names(car$blocks), function(id) decode_cid(id)$codec, integer(1))
#' # The raw block holds the bytes "cccc"; read as DAG-CBOR they give "ccc"
#' car$blocks[[post$attachment]]
NULL
