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

test_that("decode_cids() reads texts of every encoding mark as enc2utf8() gives them", {
  q <- "QmQdXWyUFLBPxZWfzCd6uGAbRDcn5gpfmGXZKhq2HfKsfm"
  b <- "bafyreib5fg5o4ggcqxkkgcmbpmzfa3bnh5fqmx6dlhvsxrwswyzbjmxwue"
  marked <- function(text, mark) {
    Encoding(text) <- mark
    text
  }
  cases <- list(
    list(paste0("caf\xe9/ipfs/", q), "latin1"), list(paste0("caf\xe9/ipfs/", q), "bytes"),
    list(paste0("caf\u00e9/ipfs/", q), "UTF-8"), list(paste0("\xff/ipfs/", q), "unknown"),
    list("\xe9", "latin1"), list("b\xe9", "bytes"), list(paste0(b, "\xe9"), "latin1"),
    list(paste0(b, "\u00e9"), "UTF-8"), list(b, "bytes"), list(b, "latin1"))
  texts <- vapply(cases, function(x) marked(x[[1]], x[[2]]), "")
  out <- suppressWarnings(decode_cids(texts))
  rows <- lapply(texts, cid_row)
  expect_identical(out$version, vapply(rows, `[[`, 1L, 1L))
  expect_identical(out$size, vapply(rows, `[[`, 1L, 4L))
  expect_identical(out$digest, lapply(rows, function(r) r[[5]][[1]]))
  expect_identical(out$cid, c(q, q, q, q, NA, NA, NA, NA, b, b))
  # The rows and the warning (rows and reasons) are those of the texts in UTF-8.
  w <- tryCatch(decode_cids(texts), libquarn_cid_warning = identity)
  w_utf8 <- tryCatch(decode_cids(enc2utf8(texts)), libquarn_cid_warning = identity)
  expect_identical(w$rows, 5:8)
  expect_identical(w[c("rows", "reasons")], w_utf8[c("rows", "reasons")])
  expect_identical(out, suppressWarnings(decode_cids(enc2utf8(texts))))
})

test_that("decode_cids() on texts enough to be read in chunks on threads gives decode_cid()'s rows", {
  alphabet <- strsplit("abcdefghijklmnopqrstuvwxyz234567", "")[[1]]
  base32 <- function(bytes) {
    bits <- as.vector(matrix(as.integer(rawToBits(bytes)), 8)[8:1, ])
    bits <- c(bits, integer((-length(bits)) %% 5))
    paste0("b", paste(alphabet[colSums(matrix(bits, 5) * c(16, 8, 4, 2, 1)) + 1], collapse = ""))
  }
  varint <- function(v) {
    out <- raw()
    while (v >= 128) {
      out <- c(out, as.raw(v %% 128 + 128))
      v <- v %/% 128
    }
    c(out, as.raw(v))
  }
  set.seed(7)
  n <- 12000
  codecs <- c(0x71, 0x55, 0x70, 0x0129, 0x300001)
  hashes <- list(c(0x12, 32), c(0x13, 64), c(0x11, 20), c(0xb220, 32), c(0x00, 0))
  own <- vapply(seq_len(n), function(i) {
    h <- hashes[[sample(c(1, 1, 1, 2, 3, 4, 5), 1)]]
    base32(c(as.raw(1), varint(sample(codecs, 1)), varint(h[[1]]), varint(h[[2]]),
             as.raw(sample(0:255, h[[2]], replace = TRUE))))
  }, "")
  texts <- own
  # Sprinkled over the chunks: NAs, texts that are not CIDs, CIDs not in their
  # own form (upper case, version 0) and a latin1 text.
  at <- sample(n, 400)
  kinds <- rep_len(c("na", "cut", "upper", "v0", "latin1"), length(at))
  texts[at[kinds == "na"]] <- NA
  cut <- own[at[kinds == "cut"]]
  texts[at[kinds == "cut"]] <- substr(cut, 1, nchar(cut) - 1)  # a byte short, or spare bits left
  texts[at[kinds == "upper"]] <- toupper(own[at[kinds == "upper"]])
  texts[at[kinds == "v0"]] <- "QmQdXWyUFLBPxZWfzCd6uGAbRDcn5gpfmGXZKhq2HfKsfm"
  texts[at[kinds == "latin1"]] <- paste0(own[at[kinds == "latin1"]], "\xe9")
  Encoding(texts[at[kinds == "latin1"]]) <- "latin1"
  w <- NULL
  out <- withCallingHandlers(decode_cids(texts), libquarn_cid_warning = function(cond) {
    w <<- cond
    invokeRestart("muffleWarning")
  })
  rows <- lapply(texts, cid_row)
  expect_identical(out$version, vapply(rows, `[[`, 1L, 1L))
  expect_identical(out$codec, vapply(rows, `[[`, 1L, 2L))
  expect_identical(out$hash, vapply(rows, `[[`, 1L, 3L))
  expect_identical(out$size, vapply(rows, `[[`, 1L, 4L))
  expect_identical(out$digest, lapply(rows, function(r) r[[5]][[1]]))
  cid <- own
  cid[at[kinds %in% c("na", "cut", "latin1")]] <- NA
  cid[at[kinds == "v0"]] <- "QmQdXWyUFLBPxZWfzCd6uGAbRDcn5gpfmGXZKhq2HfKsfm"
  expect_identical(out$cid, cid)
  expect_identical(w$rows, sort(at[kinds %in% c("cut", "latin1")]))
  # The same rows one text at a time, with no threads.
  some <- c(at[1:40], 1:3)
  expect_identical(suppressWarnings(do.call(rbind, lapply(texts[some], decode_cids))),
                   suppressWarnings(decode_cids(texts[some])))
})
