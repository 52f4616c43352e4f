# Link and block names are version-1 CID texts: "b" and the lower-case base32
# (RFC 4648, no padding) of the binary CID. Checked against a plain R encoder
# for every digest size (so every length of the last base32 group) and for
# codec and hash code varints of one to four bytes.

base32_lower <- function(bytes) {
  bits <- as.integer(matrix(as.integer(rawToBits(bytes)), nrow = 8)[8:1, ])
  bits <- c(bits, integer((5 - length(bits) %% 5) %% 5))
  groups <- matrix(bits, nrow = 5)
  chars <- c(letters, 2:7)[colSums(groups * c(16L, 8L, 4L, 2L, 1L)) + 1]
  paste(chars, collapse = "")
}

link_cases <- function() {
  sizes <- 1:64
  codecs <- rep(c(0x55, 0x71, 0x0129, 0x7fff, 0x1fffff, 0x0fffffff), length.out = length(sizes))
  hashes <- rep(c(0x12, 0x1e, 0xb220, 0x13), length.out = length(sizes))
  set.seed(42)
  lapply(seq_along(sizes), function(i) {
    bin <- c(as.raw(1), uvarint(codecs[[i]]), uvarint(hashes[[i]]), as.raw(sizes[[i]]),
             as.raw(sample.int(256, sizes[[i]], replace = TRUE) - 1))
    list(bin = bin, text = paste0("b", base32_lower(bin)))
  })
}

test_that("links decode to the base32 text of their binary CID", {
  cases <- link_cases()
  data <- c(head_bytes(4, length(cases)), unlist(lapply(cases, function(x) cbor_link(x$bin))))
  expect_identical(decode_dag_cbor(data), as.list(vapply(cases, `[[`, "", "text")))
})

test_that("blocks are named by the base32 text of their binary CID", {
  cases <- link_cases()
  car <- car_archive(list(cases[[1]]$bin), lapply(cases, `[[`, "bin"), rep(list(as.raw(0x01)), length(cases)))
  blocks <- decode_car(car)$blocks
  expect_setequal(names(blocks), vapply(cases, `[[`, "", "text"))
  expect_true(all(vapply(blocks, identical, TRUE, 1L)))
})
