# The readers with simplify = TRUE against the plain R reference
# (helper-simplify-reference.R) on what the same readers give with
# simplify = FALSE: whole results over all rows, and every page of a handler
# over that page's rows. Random records: helper-records.R.

# The value and the warnings' texts of a reader's call.
seen <- function(expr) {
  texts <- character()
  value <- withCallingHandlers(expr, message = function(m) invokeRestart("muffleMessage"), warning = function(w) {
    texts[[length(texts) + 1L]] <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  list(value = value, warned = texts)
}

# The frame the reference makes of `values` (named by CID text for archives),
# with the count of values that are not rows as the readers attach it.
reference_frame <- function(values, cids, type, columns) {
  ref <- simplify_reference(values, cids, type, columns)
  structure(ref$frame, not_rows = as.integer(ref$left_out))
}

# Every page a handler gets, and the handler call's result.
pages_of <- function(path, reader, ...) {
  pages <- list()
  out <- reader(path, ..., handler = function(page) pages[[length(pages) + 1L]] <<- page, verbose = FALSE)
  list(pages = pages, result = out)
}

random_profile <- function() {
  keys <- union(top_keys, inner_keys)
  profile <<- setNames(as.list(sample(field_kinds, length(keys), TRUE)), keys)
}

random_shape <- function() {
  type <- if (runif(1) < 0.3) sample(c("app.post", "app.like", "zzz"), sample(1:2, 1)) else NULL
  columns <- NULL
  if (runif(1) < 0.3) {
    paths <- c("a", "b", "x.y", "x", "reply.uri", "reply", "tags", "cid", "", "nope", "\u00e9t\u00e9")
    columns <- sample(paths, sample(1:4, 1), TRUE)
    if (runif(1) < 0.5) names(columns) <- sample(c("", "p", "cid"), length(columns), TRUE)
  }
  list(type = type, columns = columns)
}

# Cut short or damaged at a random byte, now and then.
spoil <- function(bytes, after) {
  r <- runif(1)
  if (r < 0.2 && length(bytes) > after) return(bytes[seq_len(sample(after:length(bytes), 1))])
  if (r < 0.35 && length(bytes) > after) {
    at <- sample((after + 1):length(bytes), 1)
    bytes[at] <- as.raw(sample.int(256, 1) - 1L)
  }
  bytes
}

# A random archive of records (read with verify = FALSE: its CIDs are tags):
# some CIDs name raw blocks, some blocks come again under a CID seen before,
# and now and then a block, first or later, is bytes that do not decode or that
# hold a text R cannot hold: such a block never replaces an earlier one, and a
# CID whose first block is such takes the place of its first block that is not.
random_record_archive <- function(n) {
  cids <- lapply(seq_len(max(1, n)), function(i) tag_cid(sprintf("r%d", i), codec = if (runif(1) < 0.1) 0x55 else 0x71))
  which <- seq_along(cids)
  again <- sample(which, sample(0:3, 1), replace = TRUE)
  unreadable <- function() if (runif(1) < 0.5) hex("ff 01") else hex("a1 61 61 62 61 00")
  data <- c(lapply(random_stream(length(cids)), function(d) if (runif(1) < 0.1) unreadable() else d),
            lapply(again, function(i) if (runif(1) < 0.6) cbor(random_record()) else unreadable()))
  cids <- cids[c(which, again)]
  car_archive(cids[1], cids, data)
}

test_that("archives: read_car() and stream_car() give the reference's frame, whole and per page", {
  for (seed in seq_len(cases(40))) {
    set.seed(seed)
    random_profile()
    shape <- random_shape()
    bytes <- random_record_archive(sample(0:20, 1))
    path <- tempfile(fileext = ".car")
    writeBin(spoil(bytes, 60), path)
    by_codec <- runif(1) < 0.7
    read <- function(f, ...) f(path, ..., verify = FALSE, by_codec = by_codec)
    plain <- seen(read(read_car))
    label <- paste("seed", seed)
    want <- list(header = plain$value$header,
                 blocks = reference_frame(plain$value$blocks, names(plain$value$blocks), shape$type, shape$columns))
    got <- seen(read(read_car, simplify = TRUE, type = shape$type, columns = shape$columns))
    expect_identical(got, list(value = want, warned = plain$warned), label = label)

    options(libquarn.piece_size = sample(c(1, 9, 64, 2^20), 1))
    pagesize <- sample(c(1:4, 10000), 1)
    streamed <- seen(read(stream_car, pagesize = pagesize, verbose = FALSE, simplify = TRUE, type = shape$type,
                          columns = shape$columns))
    expect_identical(streamed, got, label = label)
    plain_pages <- suppressWarnings(read(pages_of, stream_car, pagesize = pagesize))
    simple_pages <- suppressWarnings(read(pages_of, stream_car, pagesize = pagesize, simplify = TRUE,
                                          type = shape$type, columns = shape$columns))
    expect_identical(length(simple_pages$pages), length(plain_pages$pages), label = label)
    not_rows <- 0L
    for (k in seq_along(plain_pages$pages)) {
      p <- plain_pages$pages[[k]]
      ref <- reference_frame(p, names(p), shape$type, shape$columns)
      attr(ref, "header") <- attr(p, "header")
      expect_identical(simple_pages$pages[[k]], ref, label = paste(label, "page", k))
      not_rows <- not_rows + attr(ref, "not_rows")
    }
    expect_identical(simple_pages$result$not_rows, not_rows, label = label)
    expect_identical(simple_pages$result[names(plain_pages$result)], plain_pages$result, label = label)
    options(libquarn.piece_size = NULL)
  }
})

test_that("streams: read_dag_cbor_multi() and stream_dag_cbor_multi() give the reference's frame", {
  for (seed in seq_len(cases(40))) {
    set.seed(1000 + seed)
    random_profile()
    shape <- random_shape()
    bytes <- unlist(random_stream(sample(0:20, 1)))
    if (is.null(bytes)) bytes <- raw(0)
    path <- tempfile(fileext = ".cbor")
    writeBin(spoil(bytes, 0), path)
    plain <- seen(read_dag_cbor_multi(path))
    want <- reference_frame(plain$value, NULL, shape$type, shape$columns)
    attr(want, "bytes_consumed") <- attr(plain$value, "bytes_consumed")
    label <- paste("seed", seed)
    got <- seen(read_dag_cbor_multi(path, simplify = TRUE, type = shape$type, columns = shape$columns))
    expect_identical(got, list(value = want, warned = plain$warned), label = label)

    options(libquarn.piece_size = sample(c(1, 9, 64, 2^20), 1))
    pagesize <- sample(c(1:4, 10000), 1)
    streamed <- seen(stream_dag_cbor_multi(path, pagesize = pagesize, verbose = FALSE, simplify = TRUE,
                                           type = shape$type, columns = shape$columns))
    expect_identical(streamed, got, label = label)
    plain_pages <- suppressWarnings(pages_of(path, stream_dag_cbor_multi, pagesize = pagesize))
    simple_pages <- suppressWarnings(pages_of(path, stream_dag_cbor_multi, pagesize = pagesize, simplify = TRUE,
                                              type = shape$type, columns = shape$columns))
    expect_identical(length(simple_pages$pages), length(plain_pages$pages), label = label)
    for (k in seq_along(plain_pages$pages)) {
      ref <- reference_frame(plain_pages$pages[[k]], NULL, shape$type, shape$columns)
      expect_identical(simple_pages$pages[[k]], ref, label = paste(label, "page", k))
    }
    expect_identical(simple_pages$result[names(plain_pages$result)], plain_pages$result, label = label)
    options(libquarn.piece_size = NULL)
  }
})

test_that("blocks by codec: a DAG-PB node is a row, a raw block is not; n_max and verify as for the blocks", {
  nodes <- list(hex("0a 02 08 01"), hex("12 2a 0a 24 01 71 12 20 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 12 00 18 05"))
  data <- c(nodes, list(hex("01 02"), cbor(list(a = 1L)), cbor(list(a = 2L))))
  cids <- Map(block_cid, data, c(0x70, 0x70, 0x55, 0x71, 0x71))
  bytes <- car_archive(cids[1], cids, data)
  bytes[length(bytes)] <- as.raw(3)  # the last block no longer matches its CID
  path <- tempfile(fileext = ".car")
  writeBin(bytes, path)
  for (n_max in c(Inf, 4)) {
    plain <- seen(read_car(path, n_max = n_max))
    got <- seen(read_car(path, n_max = n_max, simplify = TRUE))
    want <- reference_frame(plain$value$blocks, names(plain$value$blocks), NULL, NULL)
    expect_identical(got, list(value = list(header = plain$value$header, blocks = want), warned = plain$warned))
    expect_identical(names(got$value$blocks), c("cid", "Data", "Links", "a"))
    expect_identical(attr(got$value$blocks, "not_rows"), 1L)
    expect_identical(seen(stream_car(path, n_max = n_max, simplify = TRUE, verbose = FALSE, pagesize = 2)), got)
  }
})

test_that("the shipped export: posts by type, columns picked and renamed", {
  path <- system.file("extdata", "repo-export.car", package = "libquarn")
  car <- read_car(path)
  for (type in list(NULL, "app.bsky.feed.post")) {
    want <- reference_frame(car$blocks, names(car$blocks), type, c(when = "createdAt", "text", "reply.parent.uri"))
    got <- read_car(path, simplify = TRUE, type = type, columns = c(when = "createdAt", "text", "reply.parent.uri"))
    expect_identical(got$blocks, want)
  }
  expect_gt(nrow(got$blocks), 0)
  expect_identical(names(got$blocks), c("cid", "when", "text", "reply.parent.uri"))
})

test_that("bad simplify, type and columns fail with their reason", {
  path <- system.file("extdata", "repo-export.car", package = "libquarn")
  calls <- list(
    list(quote(read_car(path, simplify = NA)), "`simplify` must be TRUE or FALSE"),
    list(quote(read_car(path, type = "x")), "`type` and `columns` need `simplify = TRUE`"),
    list(quote(stream_car(path, simplify = TRUE, type = 1)), "`type` must be NULL or a character vector"),
    list(quote(read_dag_cbor_multi(path, simplify = TRUE, columns = NA_character_)), "`columns` must be NULL"),
    list(quote(stream_dag_cbor_multi(path, simplify = "yes")), "`simplify` must be TRUE or FALSE"))
  for (case in calls) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})
