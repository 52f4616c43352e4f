# Property tests: random inputs, written with the test writer, against a few
# lines of plain R that state the rule. Seeded, so a failure is reproducible;
# the seed and the case are in the label.

# ---- round trips -------------------------------------------------------------

test_that("random values decode to themselves in all three decoders", {
  set.seed(1901)
  for (i in seq_len(cases(300))) {
    # a few top-level lists long enough to outgrow the vector they start in
    x <- if (i %% 25 == 0) lapply(seq_len(sample(65:300, 1)), function(k) random_value(1)) else random_value()
    bytes <- cbor(x)
    expected <- model(x)$value
    label <- paste("seed 1901, case", i)
    expect_identical(decode_dag_cbor(bytes), expected, label = label)
    expect_identical(decode_dag_cbor_multi(c(bytes, bytes)),
                     structure(list(expected, expected), bytes_consumed = 2L * length(bytes)), label = label)
    cid <- tag_cid(as.character(i))
    expect_identical(decode_car(car_archive(list(cid), list(cid), list(bytes)))$blocks,
                     setNames(list(expected), base32_text(cid)), label = label)
  }
})

# ---- streams cut anywhere ----------------------------------------------------

# The values wholly inside the first `cut` bytes, up to the first that R cannot
# hold, and the bytes they take.
model_stream <- function(xs, sizes, cut) {
  values <- list()
  consumed <- 0L
  for (k in seq_along(xs)) {
    m <- model(xs[[k]])
    if (consumed + sizes[[k]] > cut || !m$ok) break
    values[length(values) + 1] <- list(m$value)
    consumed <- consumed + sizes[[k]]
  }
  structure(values, bytes_consumed = consumed)
}

test_that("a stream cut anywhere gives the values wholly inside the cut", {
  set.seed(1902)
  for (i in seq_len(cases(60))) {
    xs <- lapply(seq_len(sample(1:6, 1)), function(k) random_value(2, nul = 0.03))
    encoded <- lapply(xs, cbor)
    stream <- unlist(encoded)
    sizes <- lengths(encoded)
    cuts <- 0:length(stream)
    expect_identical(lapply(cuts, function(cut) decode_dag_cbor_multi(stream[seq_len(cut)])),
                     lapply(cuts, function(cut) model_stream(xs, sizes, cut)),
                     label = paste("seed 1902, every cut of case", i))
  }
})

# ---- the block map -------------------------------------------------------------

test_that("decode_car keeps the last block of each CID that R can hold, where the CID first got a value", {
  set.seed(1903)
  for (i in seq_len(cases(200))) {
    # a few archives with more CIDs than the vectors start with, so they grow
    cid_count <- if (i %% 20 == 0) sample(65:120, 1) else sample(1:5, 1)
    a <- random_archive(cid_count, sample(1:(3 * cid_count + 10), 1))
    expect_identical(decode_car(write_archive(a))$blocks, model_blocks(a$names, a$data),
                     label = paste("seed 1903, case", i))
  }
})

test_that("a cached string is reused only while an object holds it (replaced and refused values, gctorture)", {
  # Under gctorture every allocation collects: a replaced or cleared value is
  # where objects lose their last reference, and a string made for one must
  # never come back in another.
  set.seed(1904)
  cases <- lapply(1:3, function(i) random_archive(3, 8))
  streams <- lapply(1:3, function(i) lapply(1:4, function(k) random_value(2, nul = 0.05)))
  expected_blocks <- lapply(cases, function(a) model_blocks(a$names, a$data))
  expected_streams <- lapply(streams, function(xs) {
    enc <- lapply(xs, cbor)
    model_stream(xs, lengths(enc), sum(lengths(enc)))
  })
  archives <- lapply(cases, write_archive)
  stream_bytes <- lapply(streams, function(xs) unlist(lapply(xs, cbor)))
  invisible(gc())
  tortured <- function(f, xs) {
    gctorture(TRUE)
    on.exit(gctorture(FALSE))  # a failing call must not leave the suite tortured
    lapply(xs, f)
  }
  blocks <- tortured(function(x) decode_car(x)$blocks, archives)
  values <- tortured(decode_dag_cbor_multi, stream_bytes)
  expect_identical(blocks, expected_blocks)
  expect_identical(values, expected_streams)
})
