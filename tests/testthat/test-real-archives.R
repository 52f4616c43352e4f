# Archives written by other projects: every CAR v1 file decodes, with the roots and
# the number of distinct DAG-CBOR blocks their descriptions give.

car_fixture <- function(...) decode_car(read_bytes(fixture_path(...)))

test_that("real CAR v1 archives decode with their roots and blocks", {
  cases <- list(
    list(c("car", "carv1-basic.car"), "bafyreihyrpefhacm6kkp4ql6j6udakdit7g3dmkzfriqfykhjw6cad5lrm", 8),
    list(c("car", "sample-v1.car"), "bafy2bzaced4ueelaegfs5fqu4tzsh6ywbbpfk3cxppupmxfdhbpbhzawfw5oy", 909),
    list(c("car", "simple-unixfs.car"), "QmPLPpnptHc1DMhJAWNYMTqBTqqRQNy5WsY7F9pZgsBfMT", 22),
    list(c("real-world", "atproto-indigo", "greenground.repo.car"), NA, 4),
    list(c("real-world", "atproto-indigo", "repo_slice.car"), NA, 5),
    # one block is stored twice
    list(c("real-world", "atproto-indigo", "bafyreieovfuizojpw3zresz7sx3nk4trm2by23pt5rxbey3jme4uo5ogiu.car"),
         "bafyreieovfuizojpw3zresz7sx3nk4trm2by23pt5rxbey3jme4uo5ogiu", 9),
    list(c("real-world", "atproto-indigo", "paul_staging.repo.car"), NA, 458 - 6),
    list(c("real-world", "atproto-indigo", "fakermaker.repo.car"), NA, 690 - 8),
    list(c("real-world", "ipld-hamt", "hamt.car"), "bafyreic672jz6huur4c2yekd3uycswe2xfqhjlmtmm5dorb6yoytgflova", 36)
  )
  for (case in cases) {
    car <- do.call(car_fixture, as.list(case[[1]]))
    label <- paste(case[[1]], collapse = "/")
    expect_identical(car$header$version, 1L, info = label)
    if (!is.na(case[[2]])) expect_identical(car$header$roots[[1]], case[[2]], info = label)
    expect_length(car$blocks, case[[3]])
    expect_false(anyDuplicated(names(car$blocks)) > 0, info = label)
  }
})

test_that("block values match the data model their archives describe", {
  basic <- car_fixture("car", "carv1-basic.car")
  expect_identical(basic$header$roots, c("bafyreihyrpefhacm6kkp4ql6j6udakdit7g3dmkzfriqfykhjw6cad5lrm",
                                         "bafyreidj5idub6mapiupjwjsyyxhyhedxycv4vihfsicm2vt46o7morwlm"))
  expect_identical(basic$blocks[["bafyreihyrpefhacm6kkp4ql6j6udakdit7g3dmkzfriqfykhjw6cad5lrm"]],
                   list(link = "QmNX6Tffavsya4xgBi2VJQnSuqy9GsxongxZZ9uZBqp16d", name = "blip"))
  expect_identical(basic$blocks[["bafyreidj5idub6mapiupjwjsyyxhyhedxycv4vihfsicm2vt46o7morwlm"]],
                   list(link = NULL, name = "limbo"))

  # One block of the Filecoin sample, also stored on its own.
  sample <- car_fixture("car", "sample-v1.car")
  cid <- "bafy2bzacebohz654namrgmwjjx4qmtwgxixsd7pn4tlanyrc3g3hwj75hlxrw"
  expect_identical(sample$blocks[[cid]], decode_dag_cbor(read_bytes(fixture_path("car", paste0(cid, ".block")))))

  slice <- car_fixture("real-world", "atproto-indigo", "repo_slice.car")
  post <- slice$blocks[["bafyreiapesxwibnujg44xphqq23ekkozgcmnenj2onnx4gkgy4uipziyc4"]]
  expect_identical(post$`$type`, "app.bsky.feed.post")
  expect_identical(post$createdAt, "2023-03-13T19:48:20-07:00")
  expect_identical(post$embed$images[[1]]$alt, "Sausage sandwich italian style")
})

test_that("archives given block by block decode to exactly those blocks", {
  skip_if_not_installed("jsonlite")
  case <- jsonlite::read_json(fixture_path("real-world", "atproto-ts", "car-file-fixtures.json"))[[1]]
  # Unpadded standard base64, as these files write it.
  b64 <- function(text) jsonlite::base64_dec(paste0(text, strrep("=", (4 - nchar(text) %% 4) %% 4)))
  car <- decode_car(b64(case$car))
  expected <- lapply(case$blocks, function(block) decode_dag_cbor(b64(block$bytes)))
  names(expected) <- vapply(case$blocks, `[[`, "", "cid")
  expect_identical(car$header$roots, case$root)
  expect_identical(by_cid(car$blocks), by_cid(expected))

  for (json in Sys.glob(fixture_path("real-world", "atproto-indigo", "firehose", "*.json"))) {
    commit <- jsonlite::read_json(json)
    blocks <- decode_car(read_bytes(sub("\\.json$", ".blocks.car", json)))$blocks
    expect_true(all(vapply(commit$ops, function(op) op$cid$`$link`, "") %in% names(blocks)), info = json)
    expect_identical(decode_car(b64(commit$blocks$`$bytes`))$blocks, blocks)
  }
})

test_that("damaged archives keep the blocks in front of the damage", {
  expect_length(car_fixture("car", "invalid", "sample-v1-tailing-corrupt-section.car")$blocks, 909 - 1)
  for (edge in c("sample-v1-with-zero-len-section.car", "sample-v1-with-zero-len-section2.car")) {
    expect_length(car_fixture("car", "edge", edge)$blocks, if (grepl("2", edge)) 20 else 909)
  }
})

test_that("archives that cannot be opened fail with their reason", {
  P <- "Failed to decode CAR file: "
  cases <- list(
    list(c("car", "codec-fixtures.car"), "empty CAR file"),
    list(c("car", "invalid", "badheaderlength.car"), "ld read too large"),
    list(c("car", "invalid", "badsectionlength.car"), "empty CAR file"),
    list(c("car", "invalid", "sample-corrupt-pragma.car"), "early eof"),
    list(c("car", "invalid", "sample-rootless-v42.car"), "Missing key `roots` for decoding `CAR header`."),
    list(c("car", "invalid", "fuzz-5857e57e-header-root-tag48.car"), "Unknown cbor tag `48`."),
    # a CAR v2 file opens with a header that holds only a version
    list(c("car", "v2", "carv2-basic.car"), "Missing key `roots` for decoding `CAR header`."),
    list(c("car", "v2", "sample-unixfs-v2.car"), "Missing key `roots` for decoding `CAR header`.")
  )
  for (case in cases) {
    stderr <- expect_fault(decode_car(read_bytes(do.call(fixture_path, as.list(case[[1]])))),
                           "decode_car", case[[2]])
    expect_true(any(startsWith(stderr, P)), info = paste(case[[1]], collapse = "/"))
  }
})
