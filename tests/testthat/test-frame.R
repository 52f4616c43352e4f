# The native frame builder (values_frame(), quarnreaders' frame_of_values)
# against the plain R reference (helper-simplify-reference.R) built from what
# the decoders give for the same values.

values_frame <- get("values_frame", asNamespace("libquarn"))

# What the decoders give for each value; a value R cannot hold is left out.
decoded <- function(raws) {
  out <- lapply(raws, function(r) tryCatch(suppressMessages(decode_dag_cbor(r)), error = function(e) e))
  ok <- !vapply(out, inherits, TRUE, "error")
  list(values = out[ok], ok = ok)
}

expect_same_frame <- function(raws, cids = NULL, type = NULL, columns = NULL) {
  d <- decoded(raws)
  ref <- simplify_reference(d$values, cids[d$ok], type, columns)
  got <- values_frame(raws, cids, type, columns)
  label <- paste(vapply(raws, function(r) paste(as.character(r), collapse = ""), ""), collapse = " | ")
  expect_identical(got$frame, ref$frame, label = label)
  expect_identical(got$left_out, as.numeric(ref$left_out), label = label)
  expect_identical(got$undecodable, as.numeric(sum(!d$ok)), label = label)
  invisible(got)
}

# ---- the rules on small cases, written out --------------------------------

test_that("the frame follows the rules on small records", {
  cbors <- function(...) lapply(list(...), cbor)
  cases <- list(
    # maps only are rows; fields in order of first appearance; NA where missing
    list(raws = cbors(list(b = 1L, a = "x"), 7L, list(c = TRUE, a = "y"), list("not", "a", "map")),
         frame = data.frame(a = c("x", "y"), b = c(1L, NA), c = c(NA, TRUE)), left_out = 2),
    # a field of maps alone is flattened in its place; maps mixed with other
    # kinds are not; integers and floats make doubles; all null is logical NA
    list(raws = cbors(list(m = list(y = 1L, x = 2.5), z = NULL, k = list(p = 1L)),
                      list(m = NULL, k = 3L, z = NULL, w = cbor_int(-2147483648))),
         frame = structure(list(k = list(list(p = 1L), 3L), m.x = c(2.5, NA), m.y = c(1L, NA),
                                z = c(NA, NA), w = c(NA, -2147483648)),
                           class = "data.frame", row.names = c(NA, -2L)),
         left_out = 0),
    # arrays: atomic cells where the elements are scalars of one type
    list(raws = cbors(list(t = list("a", "b")), list(t = list(1L, 2.5)), list(t = list()),
                      list(t = list(1L, "a")), list(t = list(TRUE, NULL)), list(t = NULL)),
         frame = structure(list(t = list(c("a", "b"), c(1, 2.5), list(), list(1L, "a"), list(TRUE, NULL), NULL)),
                           class = "data.frame", row.names = c(NA, -6L)),
         left_out = 0),
    # byte strings make a list of raw vectors; a key clashing with another
    # column's name is made unique as make.unique() does
    list(raws = cbors(list(x.y = as.raw(1:2), x = list(y = "n"))),
         frame = structure(list(x.y = "n", x.y.1 = list(as.raw(1:2))), class = "data.frame",
                           row.names = c(NA, -1L)),
         left_out = 0)
  )
  for (case in cases) {
    got <- values_frame(case$raws)
    expect_identical(got$frame, case$frame)
    expect_identical(got$left_out, case$left_out)
    expect_same_frame(case$raws)
  }
})

test_that("cid, type and columns", {
  raws <- lapply(list(list(`$type` = "app.post", text = "hi", cid = 1L),
                      list(`$type` = "app.like", subject = list(uri = "at://x")),
                      list(`$type` = 5L, text = "no"),
                      list(text = "untyped")), cbor)
  cids <- c("bafy1", "bafy2", "bafy3", "bafy4")
  got <- values_frame(raws, cids, type = c("app.post", "app.like"),
                      columns = c("text", uri = "subject.uri", "missing", "cid"))
  expect_identical(got$frame, structure(list(cid = c("bafy1", "bafy2"), text = c("hi", NA), uri = c(NA, "at://x"),
                                             missing = c(NA, NA), cid.1 = c(1L, NA)),
                                        class = "data.frame", row.names = c(NA, -2L)))
  expect_identical(got$left_out, 2)
  expect_same_frame(raws, cids, type = c("app.post", "app.like"),
                    columns = c("text", uri = "subject.uri", "missing", "cid", "text"))
  # No rows at all.
  expect_same_frame(list(), NULL)
  expect_same_frame(raws[1:2], cids[1:2], type = "none", columns = c("text", "a"))
})

# ---- random records -----------------------------------------------------------

# (random_record(), random_stream() and their kinds: helper-records.R)

test_that("the native frame is the reference's on random records", {
  for (seed in seq_len(cases(80))) {
    set.seed(seed)
    profile <<- setNames(as.list(sample(field_kinds, length(union(top_keys, inner_keys)), TRUE)),
                         union(top_keys, inner_keys))
    raws <- random_stream(sample(0:25, 1))
    cids <- if (runif(1) < 0.5) vapply(seq_along(raws), function(i) base32_text(random_cid()), "") else NULL
    type <- if (runif(1) < 0.3) sample(c("app.post", "app.like", "zzz"), sample(1:2, 1)) else NULL
    columns <- NULL
    if (runif(1) < 0.3) {
      paths <- c("a", "b", "x.y", "x", "reply.uri", "reply", "reply.x", "tags", "cid", "", "nope", "\u00e9t\u00e9")
      columns <- sample(paths, sample(1:5, 1), TRUE)
      if (runif(1) < 0.5) names(columns) <- sample(c("", "p", "q", "cid"), length(columns), TRUE)
    }
    expect_same_frame(raws, cids, type, columns)
  }
})

test_that("many values, learnt in parts side by side, give the reference's frame", {
  # Enough values for pass 1 to run in parts, and pass 2 in many batches; the
  # last part brings fields of its own, which must come last.
  set.seed(99)
  profile <<- setNames(as.list(sample(field_kinds, length(union(top_keys, inner_keys)), TRUE)),
                       union(top_keys, inner_keys))
  base <- random_stream(200)
  late <- lapply(1:20, function(i) cbor(list(late = i, reply = list(late = "x"))))
  raws <- c(rep(base, 30), late)
  cids <- sprintf("c%d", seq_along(raws))
  expect_same_frame(raws, cids)
  expect_same_frame(raws, NULL, type = "app.post", columns = c("late", "reply.late", "a"))
})

# ---- an archive ------------------------------------------------------------

# The blocks of a CAR v1 archive of version-1 CIDs, as slices: each block's
# bytes and CID text, in file order.
car_slices <- function(bytes) {
  at <- 1
  varint <- function() {
    n <- 0
    shift <- 1
    repeat {
      b <- as.integer(bytes[at])
      at <<- at + 1
      n <- n + (b %% 128) * shift
      if (b < 128) return(n)
      shift <- shift * 128
    }
  }
  header <- varint()
  at <- at + header
  blocks <- list()
  cids <- character(0)
  while (at <= length(bytes)) {
    size <- varint()
    end <- at + size
    start <- at
    stopifnot(bytes[at] == as.raw(1))
    at <- at + 1
    for (k in 1:2) varint()  # codec, hash code
    digest <- varint()
    at <- at + digest
    cids <- c(cids, base32_text(bytes[start:(at - 1)]))
    blocks[[length(blocks) + 1]] <- bytes[at:(end - 1)]
    at <- end
  }
  list(blocks = blocks, cids = cids)
}

test_that("an archive's records make the reference's frame, with and without a type", {
  path <- system.file("extdata", "repo-export.car", package = "libquarn")
  car <- decode_car(read_bytes(path))
  s <- car_slices(read_bytes(path))
  expect_identical(s$cids, names(car$blocks))
  for (type in list(NULL, "app.bsky.feed.post", c("app.bsky.feed.like", "app.bsky.actor.profile"))) {
    got <- values_frame(s$blocks, s$cids, type)
    ref <- simplify_reference(car$blocks, names(car$blocks), type)
    expect_identical(got$frame, ref$frame)
    expect_identical(got$left_out, as.numeric(ref$left_out))
  }
  expect_gt(nrow(values_frame(s$blocks, s$cids, "app.bsky.feed.post")$frame), 0)
})

test_that("bad arguments fail with their reason", {
  fov <- get("frame_of_values", asNamespace("libquarn"))
  data <- cbor(list(a = 1L))
  cases <- list(
    list(quote(fov(data, 0, 5, NULL, NULL, NULL)), "lies outside"),
    list(quote(fov(data, -1, 1, NULL, NULL, NULL)), "`offsets` must be whole numbers"),
    list(quote(fov(data, 0, NA, NULL, NULL, NULL)), "`sizes` must be whole numbers"),
    list(quote(fov(data, c(0, 0), 4, NULL, NULL, NULL)), "differ in length"),
    list(quote(fov(data, 0, 4, c("a", "b"), NULL, NULL)), "one text per value"),
    list(quote(fov(data, 0, 4, NULL, NULL, NA_character_)), "must not hold NA"),
    list(quote(fov("x", 0, 4, NULL, NULL, NULL)), "Expected Raw"),
    list(quote(fov(list(data[1:2], data[3:4]), 0, 4, NULL, NULL, NULL)), "across two of its pieces"),
    list(quote(fov(list(data, 1), 0, 4, NULL, NULL, NULL)), "a list of raw vectors"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  expect_identical(fov(data, 0, 4, NULL, NULL, NULL)$frame,
                   data.frame(a = 1L))
  # pieces (a paged reader's pages) are their bytes back to back
  two <- c(data, cbor(list(a = 2.5)))
  expect_identical(fov(list(raw(0), two[1:4], raw(0), two[-(1:4)]), c(0, 4), c(4, 9), NULL, NULL, NULL),
                   fov(two, c(0, 4), c(4, 9), NULL, NULL, NULL))
})
