# stream_car() and stream_dag_cbor_multi(): read in pieces and pages, they
# give what the whole-file readers give, on whole, cut and damaged inputs.

# What a reader gives, its warnings and the failure it raises, so that
# results and failures compare alike.
outcome <- function(expr) {
  warned <- list()
  value <- tryCatch(
    withCallingHandlers(expr,
      message = function(m) invokeRestart("muffleMessage"),
      warning = function(w) {
        warned[[length(warned) + 1L]] <<- list(class = class(w), offset = w$offset, reason = w$reason,
                                                read = w$read, mismatched = w$mismatched,
                                                unchecked = w$unchecked)
        invokeRestart("muffleWarning")
      }),
    error = function(e) list(class = class(e), reason = e$reason, offset = e$offset)
  )
  list(value = value, warned = warned)
}

# Damage of the kinds files suffer: cut short, a byte changed, bytes dropped.
damage <- function(bytes) {
  n <- length(bytes)
  if (n == 0L) return(bytes)
  switch(sample(c("whole", "cut", "flip", "drop"), 1, prob = c(0.25, 0.35, 0.25, 0.15)),
    whole = bytes,
    cut = bytes[seq_len(sample.int(n + 1L, 1) - 1L)],
    flip = {
      at <- sample.int(n, 1)
      bytes[at] <- as.raw(sample(0:255, 1))
      bytes
    },
    drop = {
      at <- sample.int(n, 1)
      bytes[-(at:min(n, at + sample(0:3, 1)))]
    }
  )
}

# The input as a reader takes it: a path, whose size is known, or a
# connection that cannot tell its size (gzfile() reads a plain file as it is),
# which the reader opens and closes.
as_input <- function(bytes, kind) {
  path <- tempfile(fileext = ".bin")
  writeBin(bytes, path)
  if (kind == "connection") gzfile(path) else path
}

with_pieces <- function(size, expr) {
  old <- options(libquarn.piece_size = size)
  on.exit(options(old))
  expr
}

# Pages joined as decode_car() keeps blocks: a CID keeps its first place and
# its last value.
join_pages <- function(pages) {
  out <- setNames(list(), character(0))
  for (page in pages) for (k in seq_along(page)) out[names(page)[k]] <- list(page[[k]])
  out
}

test_that("stream_car() gives read_car()'s result on whole, cut and damaged archives", {
  set.seed(2401)
  for (i in seq_len(cases(120))) {
    a <- random_archive(sample(1:6, 1), sample(0:25, 1))
    original <- write_archive(a)
    bytes <- damage(original)
    piece <- sample(c(1, 3, 16, 100, 4096), 1)
    pagesize <- sample(c(1, 2, 5, 1000), 1)
    kind <- sample(c("path", "connection"), 1)
    label <- sprintf("seed 2401, case %d (%s, pieces of %d, pages of %d)", i, kind, piece, pagesize)
    expected <- outcome(read_car_plain(as_input(bytes, "path")))
    got <- with_pieces(piece, outcome(stream_car_plain(as_input(bytes, kind), pagesize = pagesize)))
    expect_identical(got, expected, label = label)
    expected <- expected$value
    if (!is.null(expected$header)) {
      pages <- list()
      done <- with_pieces(piece, suppressWarnings(stream_car_plain(as_input(bytes, kind), function(page) {
        pages[[length(pages) + 1L]] <<- page
      }, pagesize = pagesize, verbose = FALSE)))
      expect_true(all(lengths(pages) <= pagesize), label = label)
      expect_true(all(vapply(pages, function(p) identical(attr(p, "header"), expected$header), TRUE)),
                  label = label)
      joined <- join_pages(lapply(pages, function(p) `attr<-`(p, "header", NULL)))
      expect_identical(joined, expected$blocks, label = label)
      expect_identical(done$pages, length(pages), label = label)
      expect_identical(done$header, expected$header, label = label)
      if (identical(bytes, original)) {
        # a whole archive: read to its end, blocks left out only where the
        # data does not decode or holds a text R cannot hold
        held <- vapply(a$data, function(x) !inherits(x, "undecodable") && model(x)$ok, TRUE)
        expect_identical(list(done$complete, done$left_out), list(TRUE, sum(!held)), label = label)
      }
      expect_identical(done$complete, length(got$warned) == 0L, label = label)
    }
  }
})

test_that("checking blocks and reading them by codec, stream_car() gives read_car()'s result", {
  set.seed(2403)
  for (i in seq_len(cases(60))) {
    n <- sample(0:10, 1)
    xs <- lapply(seq_len(n), function(k) random_value(2, nul = 0.02))
    data <- lapply(xs, cbor)
    codec <- sample(c(0x71, 0x55), n, TRUE, prob = c(0.8, 0.2))
    tampered <- runif(n) < 0.2
    # a tampered block's CID is the digest of other bytes
    cids <- Map(function(d, cc, t) block_cid(if (t) c(d, as.raw(0)) else d, cc), data, codec, tampered)
    if (n > 1 && runif(1) < 0.3) {  # a block stored twice
      again <- c(seq_len(n), sample.int(n, 1))
      xs <- xs[again]; data <- data[again]; codec <- codec[again]; tampered <- tampered[again]; cids <- cids[again]
    }
    original <- car_archive(list(tag_cid("root")), cids, data)
    bytes <- damage(original)
    piece <- sample(c(1, 7, 100, 4096), 1)
    pagesize <- sample(c(1, 3, 1000), 1)
    kind <- sample(c("path", "connection"), 1)
    label <- sprintf("seed 2403, case %d (%s, pieces of %d, pages of %d)", i, kind, piece, pagesize)
    expected <- outcome(read_car(as_input(bytes, "path")))
    got <- with_pieces(piece, outcome(stream_car(as_input(bytes, kind), pagesize = pagesize, verbose = FALSE)))
    expect_identical(got, expected, label = label)
    if (identical(bytes, original)) {
      # a tampered block is left out and named; a raw one is its bytes
      model <- setNames(list(), character(0))
      names <- vapply(cids, cid_text, "")
      for (k in seq_along(data)) {
        if (tampered[[k]]) next
        m <- if (codec[[k]] == 0x55) list(ok = TRUE, value = data[[k]]) else model(xs[[k]])
        if (m$ok) model[names[[k]]] <- list(m$value)
      }
      expect_identical(expected$value$blocks, model, label = label)
      mismatched <- unlist(lapply(expected$warned, `[[`, "mismatched"))
      expect_identical(mismatched, if (any(tampered)) names[tampered], label = label)
    }
  }
})

test_that("stream_dag_cbor_multi() gives read_dag_cbor_multi()'s result on whole, cut and damaged streams", {
  set.seed(2402)
  long_link <- function() link(block_cid(as.raw(sample(0:255, 8))))
  for (i in seq_len(cases(150))) {
    xs <- lapply(seq_len(sample(0:12, 1)), function(k) {
      if (runif(1) < 0.2) list(long_link(), random_text()) else random_value(2, nul = 0.02)
    })
    bytes <- damage(c(raw(0), unlist(lapply(xs, cbor))))
    piece <- sample(c(1, 2, 7, 50, 4096), 1)
    pagesize <- sample(c(1, 3, 1000), 1)
    kind <- sample(c("path", "connection"), 1)
    label <- sprintf("seed 2402, case %d (%s, pieces of %d, pages of %d)", i, kind, piece, pagesize)
    whole <- outcome(read_dag_cbor_multi(as_input(bytes, "path")))
    got <- with_pieces(piece, outcome(stream_dag_cbor_multi(as_input(bytes, kind), pagesize = pagesize)))
    expect_identical(got, whole, label = label)
    expected <- whole$value
    # a warning exactly when bytes were left, naming where the values stopped
    consumed <- attr(expected, "bytes_consumed")
    expect_identical(length(whole$warned), as.integer(consumed < length(bytes)), label = label)
    if (consumed < length(bytes)) {
      expect_identical(whole$warned[[1]]$offset, as.numeric(consumed), label = label)
      expect_identical(whole$warned[[1]]$read, length(expected), label = label)
    }
    pages <- list()
    done <- with_pieces(piece, suppressWarnings(stream_dag_cbor_multi(as_input(bytes, kind), function(page) {
      pages[[length(pages) + 1L]] <<- page
    }, pagesize = pagesize)))
    expect_true(all(lengths(pages) <= pagesize), label = label)
    expect_identical(structure(do.call(c, c(list(list()), pages)), bytes_consumed = done$bytes_read),
                     `attr<-`(expected, "bytes_consumed", as.numeric(attr(expected, "bytes_consumed"))),
                     label = label)
    expect_identical(done$complete, attr(expected, "bytes_consumed") == length(bytes), label = label)
  }
})

test_that("a value or block larger than a piece is read, and pages hold pagesize items", {
  big <- as.raw(sample(0:255, 5e4, TRUE))
  values <- list(1L, big, "x", big, list(big))
  stream <- unlist(lapply(values, cbor))
  path <- as_input(stream, "path")
  sizes <- integer()
  got <- with_pieces(1000, stream_dag_cbor_multi(path, function(page) sizes <<- c(sizes, length(page)),
                                                  pagesize = 2))
  expect_identical(sizes, c(2L, 2L, 1L))
  expect_true(got$complete)
  expect_identical(got$bytes_read, as.numeric(length(stream)))
  expect_identical(with_pieces(1000, stream_dag_cbor_multi(path)), decode_dag_cbor_multi(stream))

  cids <- lapply(c("a", "b", "c"), tag_cid)
  archive <- car_archive(cids[1], cids, lapply(values[c(2, 4, 5)], cbor))
  expect_identical(with_pieces(1000, stream_car_plain(as_input(archive, "connection"), pagesize = 2)),
                   decode_car(archive))
})

test_that("a CAR version 2 file is read through the archive it carries", {
  cids <- lapply(c("one", "two"), tag_cid)
  v1 <- car_archive(cids[1], cids, list(cbor(1L), cbor("two")))
  le64 <- function(n) as.raw((n %/% 256^(0:7)) %% 256)
  v2 <- function(offset, size, padding = 5L, index = hex("01 02 03")) {
    c(hex("0a a1 67 76 65 72 73 69 6f 6e 02"), raw(16), le64(offset), le64(size),
      le64(offset + length(v1)), raw(padding), v1, index)
  }
  good <- v2(56, length(v1))
  expected <- decode_car(v1)
  # The header is the payload's, marked as a version 2 file's.
  attr(expected$header, "car_version") <- 2L
  expect_null(attr(read_car_plain(as_input(v1, "path"))$header, "car_version"))
  for (kind in c("path", "connection")) {
    expect_identical(read_car_plain(as_input(good, kind)), expected, label = kind)
    expect_identical(with_pieces(7, stream_car_plain(as_input(good, kind), pagesize = 1)), expected, label = kind)
  }
  # decode_car() itself reads version 1 only
  expect_error(decode_car(good), class = "libquarn_error")
  # a payload that the file does not hold
  for (bad in list(v2(56, length(v1) + 100), v2(5000, length(v1)), v2(10, length(v1)))) {
    for (kind in c("path", "connection")) {
      expect_error(read_car(as_input(bad, kind)), class = "libquarn_car_v2_error")
      expect_error(stream_car(as_input(bad, kind), function(p) NULL), class = "libquarn_car_v2_error")
    }
  }
})

test_that("progress ends with a message saying what was read, and arguments are checked", {
  path <- system.file("extdata", "repo-export.car", package = "libquarn")
  msgs <- character()
  # The bar itself is cli's, drawn after cli.progress_show_after seconds (see
  # test-progress.R); the closing line is a message.
  withCallingHandlers(
    stream_car(path, function(page) NULL, pagesize = 200, verbose = TRUE),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    }
  )
  expect_length(msgs, 1)
  expect_match(msgs[1], "^Read 166.5 kB of 166.5 kB, 595 blocks, in [0-9.]+ s \\([0-9.]+ [kMG]?B/s\\)\n$")
  expect_silent(stream_car(path, function(page) NULL, verbose = FALSE))
  expect_error(stream_car(path, "f"), "`handler` must be a function or NULL")
  expect_error(stream_car(path, pagesize = 0), "`pagesize` must be a whole number of 1 or more")
  expect_error(stream_dag_cbor_multi(path, verbose = NA), "`verbose` must be TRUE or FALSE")
})
