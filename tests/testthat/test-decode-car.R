test_that("the shipped sample archive decodes to its header and blocks", {
  car <- decode_car(read_bytes(system.file("extdata", "sample.car", package = "libquarn")))
  index <- "bafyreids3hijff35joszgw7bh2ttrgj5osss5fg2jgci6pa6zrzcbreyce"
  post2 <- "bafyreie7jsqkyjr7xzfzrp2nuzpesobn5knfhl5nd5a5evi5iduypza2ce"
  attachment <- "bafkreifw7plhl6mofk6sfvhnfh64qmkq73oeqwl6sloru6rehaoujituke"  # raw, "cccc"
  expect_identical(names(car), c("header", "blocks"))
  post1 <- car$blocks[[index]]$posts[[1]]
  expect_identical(car$header, list(version = 1L, roots = c(index, post2, post1, index)))
  expect_setequal(names(car$blocks), c(index, post2, unlist(car$blocks[[index]]$posts),
                                       car$blocks[[post2]]$author, attachment))
  expect_length(car$blocks, 5)
  expect_identical(car$blocks[[index]], list(count = 2L, posts = car$blocks[[index]]$posts))
  expect_identical(car$blocks[[post2]]$text, "\u3053\u3093\u306b\u3061\u306f")
  expect_identical(car$blocks[[post2]]$likes, 3e9)
  expect_identical(car$blocks[[post1]]$attachment, attachment)
  # Read as DAG-CBOR whatever its codec: 0x63 starts a text of the next 3 bytes.
  expect_identical(car$blocks[[attachment]], "ccc")
  expect_identical(attributes(car$blocks), list(names = names(car$blocks)))
})

test_that("a header with no blocks gives an empty named list of blocks", {
  car <- decode_car(car_header(list(tag_cid("r"), tag_cid("s"), tag_cid("r"))))
  r <- cid_text(tag_cid("r"))
  expect_identical(car, list(header = list(version = 1L, roots = c(r, cid_text(tag_cid("s")), r)),
                             blocks = setNames(list(), character(0))))
})

test_that("header failures end the call with the reader's reason", {
  P <- "Failed to decode CAR file: Failed to parse CAR file: "
  roots <- list(tag_cid("r"))
  cases <- list(
    list(raw(0), paste0(P, "failed to parse uvarint for header")),
    list(hex("80"), paste0(P, "failed to parse uvarint for header")),
    list(hex("00"), paste0(P, "failed to fill whole buffer")),
    list(hex("8100"), paste0(P, "decode error: encoding is not minimal")),
    list(hex("81808002"), "Failed to decode CAR file: ld read too large 4194305"),
    list(hex("05a1"), paste0(P, "early eof")),
    list(car_header(list()), paste0(P, "empty CAR file")),
    list(car_header(roots, 2L), "Failed to decode CAR file: Invalid CAR file: Only CAR file version 1 is supported"),
    list(car_section(c(hex("a1 65"), charToRaw("roots"), hex("81"), cbor_link(tag_cid("r")))),
         paste0(P, "Missing key `version` for decoding `CAR header`."))
  )
  for (case in cases) expect_fault(decode_car(case[[1]]), "decode_car", case[[2]])
})

test_that("blocks are keyed by CID text; a repeated CID keeps the last value", {
  a <- tag_cid("a")
  raw_codec <- tag_cid("raw", codec = 0x55)
  v0 <- c(hex("12 20"), as.raw(1:32))
  car <- c(car_header(list(a)),
           car_block(a, hex("01")),
           car_block(v0, c(hex("63"), charToRaw("old"))),
           car_block(raw_codec, hex("f5")),        # read as DAG-CBOR whatever the codec
           car_block(a, hex("02 ff ff")),          # bytes after the value are ignored
           car_block(v0, c(hex("63"), charToRaw("new"))))
  expected <- setNames(list(2L, "new", TRUE), c(cid_text(a), cid_text(v0), cid_text(raw_codec)))
  expect_identical(by_cid(decode_car(car)$blocks), by_cid(expected))
  expect_match(cid_text(v0), "^Qm.{44}$")
  expect_match(cid_text(a), "^b[a-z2-7]+$")
})

test_that("many blocks, some repeated, give each CID once with its last value", {
  # 300 blocks under 200 CIDs: the blocks list and the CID index grow several
  # times, and every 3rd CID comes back with a new value after the growth.
  tags <- c(sprintf("c%03d", 1:200), sprintf("c%03d", seq(3, 300, 3)))
  values <- c(as.list(1:200), as.list(sprintf("again %d", seq(3, 300, 3))))
  cids <- lapply(tags, tag_cid)
  car <- car_archive(cids[1], cids, lapply(values, cbor))
  last <- !duplicated(tags, fromLast = TRUE)
  expected <- setNames(values[last], vapply(cids[last], cid_text, ""))
  expect_identical(by_cid(decode_car(car)$blocks), by_cid(expected))
})

test_that("a replaced block's strings are not reused for later blocks", {
  # Strings made for one block are reused for the next ones while the list that
  # holds them keeps them alive; a block replaced by a later one with the same
  # CID no longer does. Under gctorture, the 400 objects of the block in between
  # bring full collections, which take the replaced value and its string away
  # (the string exists nowhere else: it is pasted together and dropped).
  a <- tag_cid("a")
  b <- tag_cid("b")
  c <- tag_cid("c")
  text <- function() paste0("only in", " the first")
  car <- car_archive(list(a), list(a, a, c, b),
                     list(cbor(list(k = text())), cbor(1L), cbor(as.list(1:400)), cbor(list(text()))))
  invisible(gc())
  gctorture(TRUE)
  blocks <- decode_car(car)$blocks
  gctorture(FALSE)
  expected <- setNames(list(1L, as.list(1:400), list(text())), c(cid_text(a), cid_text(c), cid_text(b)))
  expect_identical(by_cid(blocks), by_cid(expected))
})

test_that("undecodable blocks are left out and damage ends the blocks quietly", {
  a <- tag_cid("a")
  b <- tag_cid("b")
  start <- c(car_header(list(a)), car_block(a, hex("01")))
  only_a <- setNames(list(1L), cid_text(a))
  both <- by_cid(setNames(list(1L, 2L), c(cid_text(a), cid_text(b))))
  cases <- list(
    "empty data" = list(c(start, car_block(tag_cid("x"), raw(0)), car_block(b, hex("02"))), both),
    "bad initial byte" = list(c(start, car_block(tag_cid("x"), hex("ff")), car_block(b, hex("02"))), both),
    "tag other than 42" = list(c(start, car_block(tag_cid("x"), hex("d8 2b 01")), car_block(b, hex("02"))), both),
    "link cut short" = list(c(start, car_block(tag_cid("x"), hex("d8 2a 58 30 00 01 55 00 00")),
                              car_block(b, hex("02"))), both),
    "trailing 0x80" = list(c(start, car_block(b, hex("02")), hex("80")), both),
    "zero-length section" = list(c(start, hex("00"), car_block(b, hex("02"))), only_a),
    "section past the end" = list(c(start, head(car_block(b, hex("02 03 04")), -1)), only_a),
    "unreadable CID" = list(c(start, car_section(hex("02 71")), car_block(b, hex("02"))), only_a),
    "section too large" = list(c(start, hex("81 80 80 02"), car_block(b, hex("02"))), only_a)
  )
  for (name in names(cases)) {
    expect_identical(by_cid(decode_car(cases[[name]][[1]])$blocks), cases[[name]][[2]], info = name)
  }

  # A block that fails deep inside a map, after a key, a link and a text, leaves
  # nothing of itself behind for the blocks after it.
  halfway <- c(hex("a3 61 6b"), cbor_link(a), hex("61 6c 63"), charToRaw("abc"), hex("61 6d ff"))
  good <- c(hex("a2 61 6b 61 76 61 6c"), cbor_link(a))
  car <- c(start, car_block(b, halfway), car_block(b, good), car_block(tag_cid("y"), halfway))
  expected <- setNames(list(1L, list(k = "v", l = cid_text(a))), c(cid_text(a), cid_text(b)))
  expect_identical(by_cid(decode_car(car)$blocks), by_cid(expected))
})

test_that("a block section of exactly 4 MiB is read and one byte more ends the blocks", {
  a <- tag_cid("a")                 # 5 bytes
  payload <- 4194304 - 5 - 5        # the section, less the CID and a 5-byte string head
  largest <- c(uvarint(4194304), a, hex("5a"), packBits(intToBits(payload), "raw")[4:1],
               as.raw(seq_len(payload) %% 256))
  car <- c(car_header(list(a)), largest, hex("81 80 80 02"), car_block(tag_cid("b"), hex("02")))
  blocks <- decode_car(car)$blocks
  expect_identical(names(blocks), cid_text(a))
  expect_identical(blocks[[1]], as.raw(seq_len(payload) %% 256))
})

test_that("a later block replaces any earlier value of its CID, NULL included", {
  # 0xaa repeated: the CID of the header's root and of both blocks
  cid <- c(hex("01 71 12 20"), as.raw(rep(0xaa, 32)))
  header <- hex("3a a2 65 726f6f7473 81 d82a 5825 00 01711220", strrep("aa", 32), "67 76657273696f6e 01")
  name <- cid_text(cid)
  cases <- list(
    list("01", "f6", NULL),
    list("62 61 00 7a", "f6", NULL),  # an earlier block R could not hold
    list("01", "62 61 00 7a", 1L)     # nor a later one: it replaces nothing
  )
  for (case in cases) {
    car <- c(header, car_block(cid, hex(case[[1]])), car_block(cid, hex(case[[2]])))
    expect_identical(decode_car(car)$blocks, setNames(list(case[[3]]), name),
                     label = paste(case[[1]], "then", case[[2]]))
  }
})

test_that("a block holding a text R cannot hold is left out, and the archive stays readable", {
  a <- tag_cid("a")
  raw_block <- tag_cid("r", codec = 0x55)  # raw bytes that happen to read as a text with a NUL
  car <- car_archive(list(a), list(a, raw_block, tag_cid("n"), tag_cid("b")),
                     list(hex("01"), hex("63 61 00 62"), hex("a1 61 6b 82 01 62 00 00"), hex("02")))
  expected <- setNames(list(1L, 2L), c(cid_text(a), cid_text(tag_cid("b"))))
  expect_identical(decode_car(car)$blocks, expected)
})
