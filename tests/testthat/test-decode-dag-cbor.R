# decode_dag_cbor and decode_dag_cbor_multi from raw bytes to R values, end to end.

zeros32 <- strrep("00", 32)
cid_v1_hex <- paste0("d82a5825000171 1220", zeros32)  # dag-cbor, sha2-256 of 32 zero bytes
cid_v1_text <- paste0("bafyrei", strrep("a", 52))
cid_v0_hex <- paste0("d82a5823001220", zeros32)
cid_v0_text <- "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51"

# The bits of a double, most significant byte first, to tell NaN payloads and -0 apart.
double_bits <- function(x) writeBin(x, raw(), endian = "big")

test_that("each kind decodes to its R value", {
  cases <- list(
    # unsigned integers at every width boundary
    list("00", 0L), list("17", 23L), list("1818", 24L), list("18ff", 255L),
    list("190100", 256L), list("19ffff", 65535L), list("1a00010000", 65536L),
    list("1a7fffffff", 2147483647L),
    list("1a80000000", 2147483648), list("1affffffff", 4294967295),
    list("1b0000000100000000", 4294967296),
    list("1b001fffffffffffff", 9007199254740991),
    list("1b0020000000000001", 9007199254740992),  # 2^53 + 1: nearest double, ties to even
    list("1b7fffffffffffffff", 2^63),
    list("1b8000000000000001", 2^63),
    list("1bffffffffffffffff", 2^64),
    # negative integers; -2^31 is R's NA_integer_, so it comes back as a double
    list("20", -1L), list("37", -24L), list("3818", -25L), list("3863", -100L),
    list("3a7ffffffe", -2147483647L),
    list("3a7fffffff", -2147483648),
    list("3a80000000", -2147483649),
    list("3b7fffffffffffffff", -2^63),
    list("3b8000000000000000", -2^63),
    list("3bffffffffffffffff", -2^64),
    # floats, single precision widened
    list("fa3fc00000", 1.5), list("fb3ff199999999999a", 1.1), list("fbc010666666666666", -4.1),
    list("fa7f800000", Inf), list("faff800000", -Inf),
    list("fb7ff0000000000000", Inf), list("fbfff0000000000000", -Inf),
    list("fb7ff8000000000000", NaN), list("fb7ff00000000007a2", NA_real_),
    # simple values
    list("f4", FALSE), list("f5", TRUE), list("f6", NULL),
    # byte and text strings
    list("40", raw(0)), list("43000aff", as.raw(c(0x00, 0x0a, 0xff))),
    list("60", ""), list("6161", "a"), list("62c3a9", "\u00e9"), list("63e6b0b4", "\u6c34"),
    list("64f0908591", "\U00010151"),
    # links give their CID text
    list(cid_v1_hex, cid_v1_text), list(cid_v0_hex, cid_v0_text),
    # lists
    list("80", list()), list("83010203", list(1L, 2L, 3L)), list("82f6f6", list(NULL, NULL)),
    list("8281018180", list(list(1L), list(list()))),
    list(paste0("82", cid_v1_hex, "40"), list(cid_v1_text, raw(0))),
    # maps: entries in ascending key order by bytes, whatever the input order
    list("a0", setNames(list(), character(0))),
    list("a3616201616102626161 03", list(a = 2L, aa = 3L, b = 1L)),
    list("a2616101614202", list(B = 2L, a = 1L)),
    list("a262c3a901617a02", setNames(list(2L, 1L), c("z", "\u00e9"))),
    list("a16001", setNames(list(1L), "")),
    list("a2616180616ba1617881f6", list(a = list(), k = list(x = list(NULL)))),
    list("a1616c a0", list(l = setNames(list(), character(0))))
  )
  for (case in cases) {
    expect_identical(decode_dag_cbor(hex(case[[1]])), case[[2]], label = case[[1]])
  }
})

test_that("floats keep their bits, NaN payloads and the sign of zero included", {
  cases <- list(
    c("fb8000000000000000", "8000000000000000"),
    c("fa80000000", "8000000000000000"),
    c("fa00000001", "36a0000000000000"),  # smallest single subnormal, 2^-149
    c("fa7fc00001", "7ff8000020000000"),
    c("fa7f800001", "7ff0000020000000"),  # a signalling NaN stays signalling
    c("faffc00000", "fff8000000000000"),
    c("fb7ff4000000000001", "7ff4000000000001")
  )
  for (case in cases) {
    expect_identical(double_bits(decode_dag_cbor(hex(case[[1]]))), hex(case[[2]]), label = case[[1]])
  }
})

test_that("texts and map keys come back marked UTF-8", {
  expect_identical(Encoding(decode_dag_cbor(hex("62c3a9"))), "UTF-8")
  expect_identical(Encoding(decode_dag_cbor(hex("64f0908591"))), "UTF-8")
  keys <- names(decode_dag_cbor(hex("a262c3a9016361c3a902")))
  expect_identical(keys, c("a\u00e9", "\u00e9"))
  expect_identical(Encoding(keys), c("UTF-8", "UTF-8"))
})

test_that("decode_dag_cbor reads the first value and ignores what follows it", {
  expect_identical(decode_dag_cbor(hex("0102")), 1L)
  expect_identical(decode_dag_cbor(hex("80 ff ff")), list())
  expect_identical(decode_dag_cbor(hex("6161 c100")), "a")
})

test_that("values larger than the read buffer decode whole", {
  payload <- as.raw(rep_len(0:255, 20000))
  expect_identical(decode_dag_cbor(c(hex("594e20"), payload)), payload)
  text <- strrep("\u00e9", 10000)  # 20000 bytes, two-byte sequences across every buffer edge
  expect_identical(decode_dag_cbor(c(hex("794e20"), charToRaw(enc2utf8(text)))), text)
})

test_that("a top-level list of one-byte items decodes whole", {
  # Its list starts at a size that the bytes left could back with eight bytes an
  # item, so a list of one-byte items has it grow to the declared count.
  items <- 0:1999 %% 24L
  expect_identical(decode_dag_cbor(c(hex("99 07d0"), as.raw(items))), as.list(items))
})

test_that("undecodable input fails with the reader's message in the fault report", {
  cases <- list(
    # the input ends where a byte is due
    c("", "failed to fill whole buffer"),
    c("18", "failed to fill whole buffer"),
    c("fa3fc000", "failed to fill whole buffer"),
    c("8201", "failed to fill whole buffer"),
    c("9affffffff", "failed to fill whole buffer"),
    c("a2616101", "failed to fill whole buffer"),
    c("656162", "Unexpected end of file."),
    c("5bffffffffffffffff00", "Unexpected end of file."),
    c("a16561", "Unexpected end of file."),
    # every argument in its shortest form
    c("1817", "Number not minimally encoded."),
    c("1900ff", "Number not minimally encoded."),
    c("1a0000ffff", "Number not minimally encoded."),
    c("1b00000000ffffffff", "Number not minimally encoded."),
    c("3817", "Number not minimally encoded."),
    c("5801ff", "Number not minimally encoded."),
    c("780161", "Number not minimally encoded."),
    c("9800", "Number not minimally encoded."),
    c("b800", "Number not minimally encoded."),
    c("d82a5800", "Number not minimally encoded."),
    # bytes the format never allows in a value position
    c("f93c00", "Unexpected cbor code `0xf9` when decoding `IPLD value`."),
    c("5f", "Unexpected cbor code `0x5f` when decoding `IPLD value`."),
    c("9f", "Unexpected cbor code `0x9f` when decoding `IPLD value`."),
    c("ff", "Unexpected cbor code `0xff` when decoding `IPLD value`."),
    c("f7", "Unexpected cbor code `0xf7` when decoding `IPLD value`."),
    c("f800", "Unexpected cbor code `0xf8` when decoding `IPLD value`."),
    c("e0", "Unexpected cbor code `0xe0` when decoding `IPLD value`."),
    c("1c", "Unexpected cbor code `0x1c` when decoding `IPLD value`."),
    c("81f3", "Unexpected cbor code `0xf3` when decoding `IPLD value`."),
    # map keys are text strings
    c("a10101", "Unexpected cbor code `0x1` when decoding `map key`."),
    c("a14161 01", "Unexpected cbor code `0x41` when decoding `map key`."),
    c("a1f601", "Unexpected cbor code `0xf6` when decoding `map key`."),
    c("a17f", "Unexpected cbor code `0x7f` when decoding `IPLD value`."),
    c("a2616101616102", "Duplicate map key."),
    c("a3616101616202616103", "Duplicate map key."),
    c("a3616201616102616203", "Duplicate map key."),
    c("a26161a0616181", "failed to fill whole buffer"),  # the value fails before its key is compared
    c("a4616201616102616203 6163ff", "Duplicate map key."),  # an earlier duplicate wins
    # tags: only 42, the link
    c("c100", "non-42 tags are not supported"),
    c("d9d9f700", "non-42 tags are not supported"),
    c("81c100", "Unknown cbor tag `1`."),
    c("a16161d9d9f700", "Unknown cbor tag `55799`."),
    # text must be UTF-8
    c("62c328", "invalid utf-8 sequence of 1 bytes from index 0"),
    c("61c3", "incomplete utf-8 byte sequence from index 0"),
    c("63 61 e2 82", "incomplete utf-8 byte sequence from index 1"),
    c("64 61 e2 82 41", "invalid utf-8 sequence of 2 bytes from index 1"),
    c("66 6161 f0 90 85 41", "invalid utf-8 sequence of 3 bytes from index 2"),
    c("63eda080", "invalid utf-8 sequence of 1 bytes from index 0"),  # a surrogate
    c("62c0af", "invalid utf-8 sequence of 1 bytes from index 0"),    # overlong
    c("64f4900000", "invalid utf-8 sequence of 1 bytes from index 0"),  # above U+10FFFF
    c("a162c32801", "invalid utf-8 sequence of 1 bytes from index 0"),
    # links
    c("d82a01", "Unexpected cbor code `0x1` when decoding `CID`."),
    c("d82a5f", "Unexpected cbor code `0x5f` when decoding `IPLD value`."),
    c("d82a40", "Length out of range when decoding CID."),
    c(paste0("d82a5826", substring(cid_v1_hex, 9), "00"), "Length out of range when decoding CID."),
    c(paste0("d82a582501", substring(cid_v1_hex, 11)), "Invalid Cid prefix: 1"),
    c("d82a5825", "failed to fill whole buffer"),
    c("d82a4100", "unexpected end of file"),
    c("d82a420080", "unexpected end of file"),
    c("d82a43008100", "Failed to decode unsigned varint format"),
    c("d82a4400122000", "failed to fill whole buffer"),
    c("d82a4500000070", "CIDv0 cannot be specified in CIDv1 format"),
    c("d82a43000271", "Unrecognized CID version"),
    c("d82a4500017112", "Failed to parse multihash"),
    c("d82a47000171124100", "Failed to parse multihash"),
    c("d82a5825000171122000", "Failed to parse multihash"),
    # a text R cannot hold, also as an item of a list; a read failure later in
    # the value is still the one reported
    c("6100", "NUL"), c("82016100", "NUL"), c("82a161616100f6", "NUL"),
    c("826100ff", "Unexpected cbor code `0xff` when decoding `IPLD value`."),
    c("9a7fffffff6100", "failed to fill whole buffer")
  )
  for (case in cases) {
    expect_fault(decode_dag_cbor(hex(case[[1]])), "decode_dag_cbor", case[[2]])
  }
})

test_that("nesting is bounded at 1024 levels", {
  nested <- function(head, levels, innermost) c(rep(hex(head), levels), hex(innermost))
  depth <- function(x) {
    n <- 0
    while (length(x) > 0) {
      x <- x[[1]]
      n <- n + 1
    }
    n
  }
  for (head in c("81", "a16161")) {
    expect_identical(depth(decode_dag_cbor(nested(head, 1023, "80"))), 1023, label = head)
    expect_fault(decode_dag_cbor(nested(head, 1024, "80")), "decode_dag_cbor",
                 "Maximum nesting depth of 1024 exceeded.")
    expect_fault(decode_dag_cbor(nested(head, 100000, "80")), "decode_dag_cbor",
                 "Maximum nesting depth of 1024 exceeded.")
  }
  out <- decode_dag_cbor_multi(c(hex("01"), nested("81", 1024, "80")))
  expect_identical(out, structure(list(1L), bytes_consumed = 1L))
})

test_that("every value counts as a level: a scalar may lie at level 1024, not at 1025", {
  nested <- function(head, levels, innermost) c(rep(hex(head), levels), hex(innermost))
  innermost <- function(x, levels) {
    for (i in seq_len(levels)) x <- x[[1]]
    x
  }
  # the report points at the first byte of the value that would lie at level 1025
  for (case in list(list("81", 1024), list("a16161", 3 * 1023 + 1))) {
    head <- case[[1]]
    expect_identical(innermost(decode_dag_cbor(nested(head, 1023, "01")), 1023), 1L, label = head)
    expect_fault_report(decode_dag_cbor(nested(head, 1024, "01")), "decode_dag_cbor",
                        "Maximum nesting depth of 1024 exceeded.",
                        sprintf("at byte offset %d of the input", case[[2]]))
  }
})

test_that("a link cut short by the end of the input is never complete", {
  cut <- "d8 2a 58 30 00 01 55 00 00"  # declares 48 bytes, holds a whole CID in 5
  whole <- "d8 2a 45 00 01 55 00 00"
  expect_identical(decode_dag_cbor(hex(whole)), "bafkqaaa")
  expect_fault(decode_dag_cbor(hex(cut)), "decode_dag_cbor", "Unexpected end of file.")
  expect_fault(decode_dag_cbor(hex("82 01", cut)), "decode_dag_cbor", "Unexpected end of file.")
  cases <- list(
    list(cut, list(), 0L),
    list(c("01", whole, cut), list(1L, "bafkqaaa"), 9L),
    list(c("01", whole, whole), list(1L, "bafkqaaa", "bafkqaaa"), 17L)
  )
  for (case in cases) {
    expect_identical(decode_dag_cbor_multi(hex(case[[1]])),
                     structure(case[[2]], bytes_consumed = case[[3]]), label = paste(case[[1]], collapse = " "))
  }
  # what failed before keeps its reason
  expect_fault(decode_dag_cbor(hex("d8 2a 58 30 01 01 55 00 00")), "decode_dag_cbor", "Invalid Cid prefix: 1")
  expect_fault(decode_dag_cbor(hex("d8 2a 58 30 00 01")), "decode_dag_cbor", "unexpected end of file")
})

test_that("decode_dag_cbor_multi returns every value up to the first it cannot decode", {
  cases <- list(
    list("", list(), 0L),
    list("010203", list(1L, 2L, 3L), 3L),
    list("01 6261", list(1L), 1L),          # cut short
    list("01 ff 02", list(1L), 1L),         # never reaches the value after a bad one
    list("6161 a2616101616102 01", list("a"), 2L),
    list("ff 01", list(), 0L),
    list("01 62 61 00 7a", list(1L), 1L),    # a text R cannot hold ends it the same way
    list("01 82 02 a1 61 00 f6", list(1L), 1L),
    list("a0 80 f6 c100", list(setNames(list(), character(0)), list(), NULL), 3L),
    list(paste0(cid_v1_hex, "f5"), list(cid_v1_text, TRUE), 42L)
  )
  for (case in cases) {
    expect_identical(decode_dag_cbor_multi(hex(case[[1]])),
                     structure(case[[2]], bytes_consumed = case[[3]]), label = case[[1]])
  }
})

test_that("decode_dag_cbor_multi reads across the buffer's edges", {
  encode_uint <- function(i) {
    if (i < 24) as.raw(i) else if (i < 256) as.raw(c(0x18, i)) else as.raw(c(0x19, i %/% 256, i %% 256))
  }
  stream <- unlist(lapply(0:5999, encode_uint))
  expect_gt(length(stream), 2 * 8192)
  expect_identical(decode_dag_cbor_multi(stream),
                   structure(as.list(0:5999), bytes_consumed = length(stream)))

  # a value cut short across the first buffer edge leaves bytes_consumed at its start
  zeros <- as.raw(rep(0, 8190))
  expect_identical(decode_dag_cbor_multi(c(zeros, hex("6561626364"))),
                   structure(as.list(rep(0L, 8190)), bytes_consumed = 8190L))

  payload <- as.raw(rep_len(0:255, 20000))
  big <- c(hex("594e20"), payload)
  expect_identical(decode_dag_cbor_multi(c(hex("01"), big, hex("02"))),
                   structure(list(1L, payload, 2L), bytes_consumed = 20005L))
  expect_identical(decode_dag_cbor_multi(c(hex("01"), big, hex("5a00010000"), payload)),
                   structure(list(1L, payload), bytes_consumed = 20004L))
})

# Fixtures written by other projects: DAG-CBOR files next to their DAG-JSON twins,
# and data-model cases in the ATProto JSON conventions.

base64_raw <- function(text) {
  padding <- strrep("=", (4 - nchar(text) %% 4) %% 4)
  jsonlite::base64_dec(paste0(text, padding))
}

# The R value a JSON data model stands for; `link` and `bytes` say how links
# and byte strings are written. JSON objects that are not canonically ordered
# are put in the decoder's key order, bytewise (the radix sort is by bytes).
from_json_model <- function(j, link, bytes, sort_keys = FALSE) {
  if (!is.list(j)) return(j)
  if (length(j) == 1 && identical(names(j), link) && is.character(j[[1]])) return(j[[1]])
  if (length(j) == 1 && identical(names(j), bytes[[1]])) {
    inner <- if (length(bytes) == 2) j[[1]][[bytes[[2]]]] else j[[1]]
    if (is.character(inner)) return(base64_raw(inner))
  }
  out <- lapply(j, from_json_model, link = link, bytes = bytes, sort_keys = sort_keys)
  names(out) <- names(j)
  if (sort_keys && !is.null(names(out))) out <- out[order(names(out), method = "radix")]
  out
}

test_that("the codec fixtures decode to their DAG-JSON twins", {
  skip_if_not_installed("jsonlite")
  dirs <- list.dirs(fixture_path("dag-cbor", "fixtures"), recursive = FALSE)
  expect_length(dirs, 128)
  for (dir in dirs) {
    cbor <- list.files(dir, pattern = "[.]dag-cbor$", full.names = TRUE)
    json <- list.files(dir, pattern = "[.]dag-json$", full.names = TRUE)
    expected <- from_json_model(jsonlite::fromJSON(json, simplifyVector = FALSE),
                                link = "/", bytes = c("/", "bytes"))
    data <- read_bytes(cbor)
    expect_identical(decode_dag_cbor(data), expected, label = basename(dir))
    expect_identical(attr(decode_dag_cbor_multi(data), "bytes_consumed"), length(data),
                     label = basename(dir))
  }
})

test_that("the ATProto data-model cases decode to their JSON", {
  skip_if_not_installed("jsonlite")
  path <- fixture_path("real-world", "atproto-interop", "data-model-fixtures.json")
  cases <- jsonlite::fromJSON(path, simplifyVector = FALSE)
  expect_length(cases, 3)
  for (case in cases) {
    expected <- from_json_model(case$json, link = "$link", bytes = "$bytes", sort_keys = TRUE)
    expect_identical(decode_dag_cbor(base64_raw(case$cbor_base64)), expected, label = case$cid)
  }
})

test_that("the duplicate-key negative fixture is refused", {
  skip_if_not_installed("jsonlite")
  path <- fixture_path("dag-cbor", "negative-fixtures", "dag-cbor", "decode", "duplicate-keys.json")
  case <- jsonlite::fromJSON(path, simplifyVector = FALSE)[[1]]
  expect_fault(decode_dag_cbor(hex(case$hex)), "decode_dag_cbor", "Duplicate map key.")
})
