# decode_cids() against decode_cid(), text by text.

cid_row <- function(text) {
  parts <- tryCatch(suppressMessages(decode_cid(text)), error = function(e) NULL)
  if (is.null(parts)) {
    return(list(NA_integer_, NA_integer_, NA_integer_, NA_integer_, list(NULL)))
  }
  list(parts$version, parts$codec, parts$hash$code, parts$hash$size, list(parts$hash$digest))
}

test_that("decode_cids() gives decode_cid()'s parts, a row a text, NA rows for failures", {
  car <- read_car(system.file("extdata", "sample.car", package = "libquarn"))
  texts <- c(names(car$blocks), car$header$roots, "QmQdXWyUFLBPxZWfzCd6uGAbRDcn5gpfmGXZKhq2HfKsfm",
             "/ipfs/QmQdXWyUFLBPxZWfzCd6uGAbRDcn5gpfmGXZKhq2HfKsfm", "bafy", "zBn", "", NA, "not a cid",
             "mAXASIA", "f01701220c3c4733ec8affd06cf9e9ff50ffc6bcd2ec85a6170004bb709669c31de94391a")
  # Near misses of a block's own text: spare bits set in its last character, a
  # character too many, upper case, a version-0 multihash written in base32.
  own <- names(car$blocks)[[1]]
  last <- substr(own, nchar(own), nchar(own))
  near <- c(paste0(substr(own, 1, nchar(own) - 1), if (last == "z") "y" else "z"), paste0(own, "a"),
            toupper(own), "bciqbef2xnflgjwo2a4hvf7cltbrlx5mw2zbhqtwwgqsbm6dssjgg2ji")
  texts <- c(texts, near)
  out <- suppressWarnings(decode_cids(texts))
  expect_s3_class(out, "data.frame")
  expect_identical(names(out), c("cid", "version", "codec", "hash", "size", "digest"))
  expect_identical(nrow(out), length(texts))
  rows <- lapply(texts, cid_row)
  expect_identical(out$version, vapply(rows, `[[`, 1L, 1L))
  expect_identical(out$codec, vapply(rows, `[[`, 1L, 2L))
  expect_identical(out$hash, vapply(rows, `[[`, 1L, 3L))
  expect_identical(out$size, vapply(rows, `[[`, 1L, 4L))
  expect_identical(out$digest, lapply(rows, function(r) r[[5]][[1]]))
  # The cid column is the CID's own text: block names come back as they are.
  n <- length(car$blocks)
  expect_identical(out$cid[seq_len(n)], names(car$blocks))
  expect_identical(out$cid[n + 5L], "QmQdXWyUFLBPxZWfzCd6uGAbRDcn5gpfmGXZKhq2HfKsfm")
  expect_true(all(is.na(out$cid[is.na(out$version)])))
  # A ten-byte codec varint whose last byte holds bits beyond the 64th: they are
  # dropped, so the CID's own text is another one (a fuzz_r finding).
  tail <- "gaibaeaqcaibaeaafaagisbmb7z5po47mndswdxs225j4ysgfig7dvnztvqukkim6dklrhdaiquax36tw6nx6qzhblxnfnu2pzbcmcpn2g2zs7kbeueozufuq"
  expect_identical(decode_cids(paste0("bah77777777777777c", tail))$cid, paste0("bah77777777777777a", tail))
})

test_that("texts that are not CIDs are counted in one warning with their reasons", {
  w <- tryCatch(decode_cids(c("bafy", "QmQdXWyUFLBPxZWfzCd6uGAbRDcn5gpfmGXZKhq2HfKsfm", "zBn")),
                libquarn_cid_warning = identity)
  expect_identical(w$rows, c(1L, 3L))
  expect_identical(w$reasons[[1]], "Failed to decode CID: Failed to parse multihash")
  expect_match(conditionMessage(w), "2 of 3 texts are not a CID")
  expect_silent(decode_cids(character()))
  expect_identical(nrow(decode_cids(character())), 0L)
  expect_error(decode_cids(1), "character vector")
})
