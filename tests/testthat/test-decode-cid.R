# decode_cid: CID text in, list(version, codec, hash = list(code, size, digest)) out;
# every failure through the fault path. Argument conversion is in test-arguments.R.

# The exact value decode_cid returns: plain lists whose only attribute is names.
cid_value <- function(version, codec, code, digest) {
  list(version = as.integer(version), codec = as.integer(codec),
       hash = list(code = as.integer(code), size = length(digest), digest = digest))
}

zeros32 <- as.raw(rep(0L, 32))
v0_zeros <- "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51"
v1_zeros <- paste0("bafyrei", strrep("a", 52))
cid_fault <- function(text, report) {
  expect_fault(decode_cid(text), "decode_cid", paste0("Failed to decode CID: ", report))
}

test_that("CID texts decode to their components", {
  cases <- list(
    list(v0_zeros, cid_value(0, 112, 18, zeros32)),
    list(v1_zeros, cid_value(1, 113, 18, zeros32)),
    list(toupper(v1_zeros), cid_value(1, 113, 18, zeros32)),
    list(paste0("b", toupper(substring(v1_zeros, 2))), cid_value(1, 113, 18, zeros32)),
    list("bafkqaaa", cid_value(1, 85, 0, raw(0))),
    list("bafkqaaaaaa", cid_value(1, 85, 0, raw(0))),  # extra symbols after the CID
    list("bafkqabiaaebagba", cid_value(1, 85, 0, as.raw(0:4))),  # identity hash, inline data
    list("bafkreiebzrnroamgos2adnbpgw5apo3z4iishhbdx77gldnbk57d4zdio4",
         cid_value(1, 85, 18, hex("81cc5b17018674b401b42f35ba07bb79e211239c23bffe658da1577e3e646877"))),
    list("z8mWaJ1dZ9fH5EetPuRsj8jj26pXsgpsr",
         cid_value(1, 0x78, 0x11, hex("c876ceeaa8b30123bc5fc99359e682a737308659"))),
    list("bagyacvradn6dsgl6sw2jwoh7s3d37hq5wsu7g22wtdwnmaaaaaaaaaaaaaaa",
         cid_value(1, 0xb0, 0x56, hex("1b7c39197e95b49b38ff96c7bf9e1db4a9f36b5698ecd6000000000000000000"))),
    list("QmQg1v4o9xdT3Q14wh4S7dxZkDjyZ9ssFzFzyep1YrVJBY",
         cid_value(0, 112, 18, hex("22ad631c69ee983095b5b8acd029ff94aff1dc6c48837878589a92b90dfea317"))),
    # Version 0 from any text whose bytes are 0x12 0x20 and 32 more.
    list(paste0("z", v0_zeros), cid_value(0, 112, 18, zeros32)),
    list(paste0("f1220", strrep("0", 64), "ff"), cid_value(0, 112, 18, zeros32)),
    list(paste0("f01711220", strrep("ab", 32)), cid_value(1, 113, 18, as.raw(rep(0xab, 32)))),
    list(paste0("F01711220", strrep("AB", 32)), cid_value(1, 113, 18, as.raw(rep(0xab, 32)))),
    list(paste0("F01711220", strrep("ab", 32)), cid_value(1, 113, 18, as.raw(rep(0xab, 32)))),
    # Digest sizes 0 and 64.
    list("f01551200", cid_value(1, 85, 18, raw(0))),
    list(paste0("f01551240", strrep("7f", 64)), cid_value(1, 85, 18, as.raw(rep(0x7f, 64)))),
    # The cut at the first "/ipfs/", wherever it stands.
    list(paste0("/ipfs/", v1_zeros), cid_value(1, 113, 18, zeros32)),
    list(paste0("https://gateway.example/ipfs/", v0_zeros), cid_value(0, 112, 18, zeros32)),
    list(paste0("anything/ipfs/", v1_zeros), cid_value(1, 113, 18, zeros32))
  )
  for (case in cases) {
    res <- decode_cid(case[[1]])
    expect_identical(res, case[[2]], info = case[[1]])
  }
})

test_that("the result is plain named lists of the stated types", {
  res <- decode_cid(v1_zeros)
  expect_identical(names(attributes(res)), "names")
  expect_identical(names(res), c("version", "codec", "hash"))
  expect_identical(names(attributes(res$hash)), "names")
  expect_identical(names(res$hash), c("code", "size", "digest"))
  expect_identical(vapply(res[1:2], typeof, ""), c(version = "integer", codec = "integer"))
  expect_identical(vapply(res$hash, typeof, ""), c(code = "integer", size = "integer", digest = "raw"))
  expect_identical(lengths(res), c(version = 1L, codec = 1L, hash = 3L))
  expect_identical(attributes(res$hash$digest), NULL)
  expect_identical(attributes(res$version), NULL)
})

test_that("failures report the CID error text through the fault path", {
  cases <- list(
    list("", "Input too short"),
    list("b", "Input too short"),
    list("/ipfs/", "Input too short"),
    list("/ipfs/b", "Input too short"),
    list("f", "Input too short"),
    list(paste0("/ipfs//ipfs/", v1_zeros), "Failed to parse multihash"),
    list(paste0("ipfs://", v1_zeros), "Failed to parse multihash"),
    list(paste0("/ipns/", v1_zeros), "Failed to parse multihash"),
    list(paste0(" ", v1_zeros), "Failed to parse multihash"),
    list(paste0(v1_zeros, " "), "Failed to parse multihash"),
    list(paste0("/ipfs/", v1_zeros, "/file"), "Failed to parse multihash"),
    list(paste0(v0_zeros, "1"), "Failed to parse multihash"),
    list(paste0(substring(v0_zeros, 1, 45), "0"), "Failed to parse multihash"),
    list(paste0(substring(v0_zeros, 1, 45), "O"), "Failed to parse multihash"),
    list(paste0(substring(v0_zeros, 1, 45), "I"), "Failed to parse multihash"),
    list(paste0(substring(v0_zeros, 1, 45), "l"), "Failed to parse multihash"),
    list(paste0("qm", substring(v0_zeros, 3)), "Failed to parse multihash"),
    list(paste0("QM", substring(v0_zeros, 3)), "Failed to parse multihash"),
    list("x123", "Failed to parse multihash"),            # unknown prefix
    list("\u00e9bafy", "Failed to parse multihash"),      # non-ASCII prefix
    list("f0", "Failed to parse multihash"),              # odd length
    list("bafkqaab", "Failed to parse multihash"),        # bits left over not zero
    list("bafkqaaa=", "Failed to parse multihash"),       # "=" in an unpadded base
    list("caa=aaaaa", "Failed to parse multihash"),       # padding before the end
    list("hYYYY", "Failed to parse multihash"),           # base32z is lower case only
    list("f01", "unexpected end of file"),
    list("f0180", "unexpected end of file"),
    list("Z1", "unexpected end of file"),                 # one zero byte
    list("f8100", "Failed to decode unsigned varint format"),
    list(paste0("f", strrep("ff", 10), "71"), "Failed to decode unsigned varint format"),
    list("f0181007112", "Failed to decode unsigned varint format"),
    list(paste0("f0070", "1220", strrep("0", 64)), "CIDv0 cannot be specified in CIDv1 format"),
    list("z11", "CIDv0 cannot be specified in CIDv1 format"),
    list(paste0("f0271", "1220", strrep("0", 64)), "Unrecognized CID version"),
    list(paste0("f1221", strrep("0", 64)), "Unrecognized CID version"),
    list(paste0("Qm", strrep("z", 44)), "Unrecognized CID version"),
    list(paste0("f1220", strrep("0", 62)), "failed to fill whole buffer"),
    list("f0171", "Failed to parse multihash"),
    list(paste0("f01711220", strrep("0", 62)), "Failed to parse multihash"),
    list(paste0("f01711241", strrep("0", 130)), "Failed to parse multihash")
  )
  for (case in cases) cid_fault(case[[1]], case[[2]])
})

test_that("a failed call leaves the next one working", {
  cid_fault("bad!", "Failed to parse multihash")
  expect_identical(decode_cid("bafkqaaa"), cid_value(1, 85, 0, raw(0)))
})

test_that("one CID written in every base R can pass gives one result", {
  # 0x01 0x71 0x12 0x20 and a 32-byte digest; the identity base needs a NUL character.
  expected <- cid_value(1, 113, 18,
                        hex("785197229dc8bb1152945da58e2348f7e279eeded06cc2ca736d0e879858b501"))
  texts <- c(
    paste0("0000000010111000100010010001000000111100001010001100101110010001010011101110010001011101",
           "1000100010101001010010100010111011010010110001110001000110100100011110111111000100111100",
           "1111011101101111011010000011011001100001011001010011100110110110100001110100001111001100",
           "0010110001011010100000001"),
    "7002704221007412145621235621354212451213551307043221737423636733664066302624715550350363026132401",
    "92800712412650502979968944428230969415311569998494182720911204179194479434478376236289",
    "f01711220785197229dc8bb1152945da58e2348f7e279eeded06cc2ca736d0e879858b501",
    "F01711220785197229DC8BB1152945DA58E2348F7E279EEDED06CC2CA736D0E879858B501",
    "bafyreidykglsfhoixmivffc5uwhcgshx4j465xwqntbmu43nb2dzqwfvae",
    "BAFYREIDYKGLSFHOIXMIVFFC5UWHCGSHX4J465XWQNTBMU43NB2DZQWFVAE",
    "cafyreidykglsfhoixmivffc5uwhcgshx4j465xwqntbmu43nb2dzqwfvae======",
    "CAFYREIDYKGLSFHOIXMIVFFC5UWHCGSHX4J465XWQNTBMU43NB2DZQWFVAE======",
    "v05oh483oa6bi57e8nc8l552tkm726i7ns9sutnmgdj1cksrd1q3pgm5l04",
    "V05OH483OA6BI57E8NC8L552TKM726I7NS9SUTNMGDJ1CKSRD1Q3PGM5L04",
    "t05oh483oa6bi57e8nc8l552tkm726i7ns9sutnmgdj1cksrd1q3pgm5l04======",
    "T05OH483OA6BI57E8NC8L552TKM726I7NS9SUTNMGDJ1CKSRD1Q3PGM5L04======",
    "hyfatredakgm1f8qezceiffn7ws8ng18zhjh67zsopubcwh5pb4d3osfiyr",
    "k2jvsl8e0pult6z0p6x4xup9xm5pv97xqxbp3dxs73nuvw92w99iuzgh",
    "K2JVSL8E0PULT6Z0P6X4XUP9XM5PV97XQXBP3DXS73NUVW92W99IUZGH",
    "ZCPUaTw7yHABvCrjpWHdcKoJvWqVTBjcoKU9h7kGFa4Qiv4vK",
    "zdpuAtX7ZibcWdSKQwiDCkPjWwRvtcKCPku9H7LhgA4qJW4Wk",
    "mAXESIHhRlyKdyLsRUpRdpY4jSPfiee7e0GzCynNtDoeYWLUB",
    "MAXESIHhRlyKdyLsRUpRdpY4jSPfiee7e0GzCynNtDoeYWLUB",
    "uAXESIHhRlyKdyLsRUpRdpY4jSPfiee7e0GzCynNtDoeYWLUB",
    "UAXESIHhRlyKdyLsRUpRdpY4jSPfiee7e0GzCynNtDoeYWLUB")
  expect_identical(sort(unique(substring(texts, 1, 1)), method = "radix"),
                   sort(strsplit("079fFbBcCvVtThkKZzmMuU", "")[[1]], method = "radix"))
  for (text in texts) expect_identical(decode_cid(text), expected, info = text)
  # The either-case bases take the other case as well.
  for (text in texts[substring(texts, 1, 1) %in% strsplit("fFbBcCvVtTkK", "")[[1]]]) {
    body <- substring(text, 2)
    other <- paste0(substring(text, 1, 1), if (body == toupper(body)) tolower(body) else toupper(body))
    expect_identical(decode_cid(other), expected, info = other)
  }
  # base32z is exact case.
  cid_fault(toupper(texts[substring(texts, 1, 1) == "h"]), "Failed to parse multihash")
  # The version-0 CID in a few bases too.
  v0 <- cid_value(0, 112, 18, as.raw(rep(0xab, 32)))
  for (text in c("zQmZtnFaddFtzGNT8BxdHVbQrhSFdq1pWxud5z4fA4kxfDt",
                 "QmZtnFaddFtzGNT8BxdHVbQrhSFdq1pWxud5z4fA4kxfDt",
                 paste0("f1220", strrep("ab", 32)),
                 "bciqkxk5lvov2xk5lvov2xk5lvov2xk5lvov2xk5lvov2xk5lvov2xky",
                 "kmuhwryelodab3grlgzxhgtv9u5vjy5z571ko842usf6e3xrrvpuz",
                 "MEiCrq6urq6urq6urq6urq6urq6urq6urq6urq6urq6urqw==")) {
    expect_identical(decode_cid(text), v0, info = text)
  }
})

test_that("codec and hash code keep their low 32 bits, read as a signed integer", {
  cases <- list(
    list("f01ffffffff0f1200", -1L, 18L),                  # codec 0xFFFFFFFF
    list("f0180808080081200", NA_integer_, 18L),          # codec 0x80000000
    list("f0180808080181200", NA_integer_, 18L),          # codec 0x180000000
    list("f01ffffffff071200", 2147483647L, 18L),          # codec 0x7FFFFFFF
    list("f01f1808080101200", 113L, 18L),                 # codec 0x100000071
    list("f01ffffffffffffffffff011200", -1L, 18L),        # codec 2^64 - 1
    list("f01808080808080808080011200", 0L, 18L),         # codec 2^63
    list("f0155ffffffff0f00", 85L, -1L),                  # hash code 0xFFFFFFFF
    list("f0155808080800800", 85L, NA_integer_),          # hash code 0x80000000
    list("f015580808080e88a8d0900", 85L, NA_integer_),    # hash code 0x12345680000000
    list("f0155ffffffffffffffffff0100", 85L, -1L)         # hash code 2^64 - 1
  )
  for (case in cases) {
    res <- decode_cid(case[[1]])
    expect_identical(res$codec, case[[2]], info = case[[1]])
    expect_identical(res$hash$code, case[[3]], info = case[[1]])
    expect_identical(res$hash$size, 0L)
  }
})

test_that("megabyte texts fail or decode without hanging", {
  set.seed(20240611)
  b58 <- strsplit("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz", "")[[1]]
  b36 <- strsplit("0123456789abcdefghijklmnopqrstuvwxyz", "")[[1]]
  # A megabyte: a random block of 1024 symbols, repeated.
  big <- function(symbols) strrep(paste(sample(symbols, 1024, TRUE), collapse = ""), 1024)
  texts <- list(
    paste0("z", big(b58)),
    paste0("Qm", big(b58)),
    paste0("Z", big(b58)),
    paste0("k", big(b36)),
    paste0("K", toupper(big(b36))),
    paste0("9", big(0:9)),
    paste0("z", strrep("z", 2^20)),
    paste0("9", strrep("9", 2^20)),
    paste0("b", strrep("a", 2^20)))
  for (text in texts) {
    elapsed <- NULL
    utils::capture.output(type = "message", elapsed <- system.time(
      res <- tryCatch(decode_cid(text), error = function(e) conditionMessage(e))
    )[["elapsed"]])
    expect_lt(elapsed, 5)  # a guard against a hang, not a benchmark
    expect_true(is.list(res) || identical(res, "User function panicked: decode_cid"))
  }
})

# base58btc of bytes, by repeated division of 16-bit limbs by 58^5.
to_base58btc <- function(bytes) {
  alphabet <- strsplit("123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz", "")[[1]]
  b <- as.integer(bytes)
  zeros <- if (all(b == 0L)) length(b) else which(b != 0L)[[1]] - 1L
  b <- b[seq_len(length(b) - zeros) + zeros]
  if (length(b) %% 2L == 1L) b <- c(0L, b)
  limbs <- as.double(b[c(TRUE, FALSE)]) * 256 + b[c(FALSE, TRUE)]
  digits <- integer(0)
  while (length(limbs) > 0) {
    rest <- 0
    for (i in seq_along(limbs)) {
      cur <- rest * 65536 + limbs[[i]]
      limbs[[i]] <- cur %/% 58^5
      rest <- cur %% 58^5
    }
    digits <- c(rest %/% 58^(4:0) %% 58, digits)
    limbs <- limbs[cumsum(limbs != 0) > 0]
  }
  digits <- digits[cumsum(digits != 0) > 0]
  paste0(strrep("1", zeros), paste(alphabet[digits + 1], collapse = ""))
}

test_that("a long big-number text is read as far as its CID reaches", {
  expect_identical(to_base58btc(hex("1220", strrep("00", 32))), v0_zeros)
  expect_identical(to_base58btc(hex("0000287fb4cd")), "11233QC4")
  cid <- hex("01711220", strrep("55", 32))
  expected <- cid_value(1, 113, 18, as.raw(rep(0x55, 32)))
  set.seed(7)
  tails <- list(as.raw(sample(0:255, 1200, TRUE)), as.raw(rep(0L, 1200)), as.raw(rep(255L, 1200)))
  for (tail in tails) {
    expect_identical(decode_cid(paste0("z", to_base58btc(c(cid, tail)))), expected)
  }
  # With one zero byte in front, the version is 0 and the codec is 1.
  cid_fault(paste0("z", to_base58btc(c(as.raw(0), cid, tails[[1]]))),
            "CIDv0 cannot be specified in CIDv1 format")
  # A symbol outside the alphabet at the far end still fails.
  cid_fault(paste0("z", to_base58btc(c(cid, tails[[1]])), "0"), "Failed to parse multihash")
})

test_that("the shared CID text vectors decode to their stated components", {
  csv <- fixture_path("multibase", "cid-text-vectors.csv")
  if (!file.exists(csv)) skip("cid-text-vectors.csv not available")
  rows <- utils::read.csv(csv, colClasses = "character")
  expect_gt(nrow(rows), 0)
  for (i in seq_len(nrow(rows))) {
    r <- rows[i, ]
    code <- function(x) strtoi(sub("^0x", "", x), 16L)
    expected <- cid_value(as.integer(r$cid_version), code(r$codec_code), code(r$multihash_code),
                          hex(r$digest_hex))
    expect_identical(decode_cid(r$cid_text), expected, info = r$cid_text)
    expect_identical(decode_cid(paste0("/ipfs/", r$cid_text)), expected, info = r$cid_text)
    if (nzchar(r$dag_json_form)) {
      expect_identical(decode_cid(r$dag_json_form), expected, info = r$dag_json_form)
    }
  }
})
