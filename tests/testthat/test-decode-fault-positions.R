# The fault report says where in the input a failure was found, on a line of its
# own after the reason: a byte offset of `data`, or a character offset of
# `cid_str`, counted from 0.

test_that("fault reports say where in the input the failure was found", {
  at <- function(n) sprintf("at byte offset %d of the input", n)
  at_char <- function(n) sprintf("at character offset %d of the text", n)
  P <- "Failed to decode CAR file: Failed to parse CAR file: "
  nul <- "text holds a NUL character, which an R string cannot"
  cases <- list(
    # decode_dag_cbor: the offending byte, or where the input ended
    list("decode_dag_cbor", "", "failed to fill whole buffer", at(0)),
    list("decode_dag_cbor", "83 01 02", "failed to fill whole buffer", at(3)),
    list("decode_dag_cbor", "a1 6161 65 616263", "Unexpected end of file.", at(7)),
    list("decode_dag_cbor", "82 01 1900ff", "Number not minimally encoded.", at(2)),
    list("decode_dag_cbor", "a2 6161 01 ff", "Unexpected cbor code `0xff` when decoding `IPLD value`.", at(4)),
    list("decode_dag_cbor", "a1 01 01", "Unexpected cbor code `0x1` when decoding `map key`.", at(1)),
    list("decode_dag_cbor", "82 01 c1 00", "Unknown cbor tag `1`.", at(2)),
    list("decode_dag_cbor", "d9d9f7 00", "non-42 tags are not supported", at(0)),
    list("decode_dag_cbor", "a3 6162 01 6161 02 6162 03", "Duplicate map key.", at(7)),
    list("decode_dag_cbor", "82 01 a2 6161 01 6161 02", "Duplicate map key.", at(6)),
    list("decode_dag_cbor", "64 61 e282 41", "invalid utf-8 sequence of 2 bytes from index 1", at(2)),
    list("decode_dag_cbor", "d82a 45 01 01550000", "Invalid Cid prefix: 1", at(3)),
    list("decode_dag_cbor", "d82a 40", "Length out of range when decoding CID.", at(2)),
    list("decode_dag_cbor", "d82a 43 00 0271", "Unrecognized CID version", at(4)),
    list("decode_dag_cbor", "d82a 5830 00 01550000", "Unexpected end of file.", at(9)),
    list("decode_dag_cbor", "82 01 61 00", nul, at(3)),
    list("decode_dag_cbor", "a1 62 6100 01", nul, at(3)),
    # decode_car: counted from the archive's first byte
    list("decode_car", "", paste0(P, "failed to parse uvarint for header"), at(0)),
    list("decode_car", "81 00", paste0(P, "decode error: encoding is not minimal"), at(0)),
    list("decode_car", "05 a1", paste0(P, "early eof"), at(2)),
    # {"roots": [], "version": 1}: the empty list
    list("decode_car", "11 a2 65 726f6f7473 80 67 76657273696f6e 01", paste0(P, "empty CAR file"), at(8)),
    # {"roots": [one link], "version": 2}: the version
    list("decode_car", "1a a2 65 726f6f7473 81 d82a 46 00 0171000172 67 76657273696f6e 02",
         "Failed to decode CAR file: Invalid CAR file: Only CAR file version 1 is supported", at(26)),
    # a root link cut short by the end of the header section
    list("decode_car", "11 a1 65 726f6f7473 81 d82a 5830 00 01550000", paste0(P, "Unexpected end of file."), at(18)),
    # decode_cid: characters of the whole text, "/ipfs/" and all
    list("decode_cid", "", "Failed to decode CID: Input too short", at_char(0)),
    list("decode_cid", "/ipfs/b", "Failed to decode CID: Input too short", at_char(7)),
    list("decode_cid", "xafy", "Failed to decode CID: Failed to parse multihash", at_char(0)),
    list("decode_cid", "bafy!", "Failed to decode CID: Failed to parse multihash", at_char(4)),
    list("decode_cid", "\u00e9/ipfs/xafy", "Failed to decode CID: Failed to parse multihash", at_char(7)),
    list("decode_cid", "f0271", "Failed to decode CID: Unrecognized CID version", at_char(1)),
    list("decode_cid", "bagaqa", "Failed to decode CID: Failed to decode unsigned varint format", at_char(2)),
    list("decode_cid", "f01ff", "Failed to decode CID: unexpected end of file", at_char(5)),
    # a character outside the alphabet where it stands, though it spoils the length
    # or the padding too
    list("decode_cid", "bafk1aa", "Failed to decode CID: Failed to parse multihash", at_char(4)),
    list("decode_cid", "MAXE\u00e9BYw0", "Failed to decode CID: Failed to parse multihash", at_char(4)),
    list("decode_cid", "MAA==AAAA====", "Failed to decode CID: Failed to parse multihash", at_char(3)),
    # a byte of a big number stands in no one character
    list("decode_cid", "zBn", "Failed to decode CID: Unrecognized CID version", NULL)
  )
  for (case in cases) {
    fn <- case[[1]]
    input <- if (fn == "decode_cid") case[[2]] else hex(case[[2]])
    expect_fault_report(match.fun(fn)(input), fn, case[[3]], case[[4]])
  }
})
