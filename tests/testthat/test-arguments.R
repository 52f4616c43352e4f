test_that("byte arguments must be raw vectors", {
  cases <- list(
    list(NULL, "Null"), list(1:3, "Integers"), list(list(), "List"), list(NA, "Logicals"),
    list("a", "Strings"), list(factor("a"), "Integers"), list(data.frame(a = 1), "List"),
    list(quote(x), "Symbol"), list(sum, "Builtin"), list(1i, "Complexes"), list(globalenv(), "Environment"))
  for (f in list(decode_car, decode_dag_cbor, decode_dag_cbor_multi)) {
    for (case in cases) {
      expect_error(f(case[[1]]), paste0("Expected Raw got ", case[[2]]), fixed = TRUE)
    }
  }
  # An empty raw vector passes conversion and reaches the decoder.
  expect_fault(decode_car(raw(0)), "decode_car")
})

test_that("text arguments follow the text conversion rules in order", {
  cases <- list(
    list(character(0), "Expected non zero length"),
    list(NULL, "Expected non zero length"),
    list(c("a", "b"), "Expected Scalar, got Strings"),
    list(c(1, 2), "Expected Scalar, got Doubles"),
    list(NA, "Must not be NA."),
    list(NA_character_, "Must not be NA."),
    list(NA_integer_, "Must not be NA."),
    list(NA_real_, "Must not be NA."),
    list(NA_complex_, "Must not be NA."),
    list(5, "Expected Strings got Doubles"),
    list(NaN, "Expected Strings got Doubles"),
    list(TRUE, "Expected Strings got Logicals"),
    list(list("a"), "Expected Strings got List"),
    list(as.raw(1), "Expected Strings got Raw"))
  for (case in cases) {
    err <- tryCatch(decode_cid(case[[1]]), error = function(e) conditionMessage(e))
    expect_identical(err, case[[2]])
  }
})

test_that("a symbol is taken by its print name", {
  cid <- as.name(paste0("bafyrei", strrep("a", 52)))
  expect_identical(decode_cid(cid)$codec, 113L)
})

test_that("flag arguments of the wrapper generator", {
  gen <- function(flag, name) .Call("wrap__make_libquarn_wrappers", flag, name, PACKAGE = "libquarn")
  cases <- list(
    list(NA, "libquarn", "Must not be NA."),
    list(1L, "libquarn", "Expected Logicals got Integers"),
    list(logical(0), "libquarn", "Expected non zero length"),
    list(c(TRUE, FALSE), "libquarn", "Expected Scalar, got Logicals"),
    list(TRUE, NULL, "Expected non zero length"),
    list(TRUE, NA_character_, "Must not be NA."),
    list(TRUE, 3, "Expected Strings got Doubles"))
  for (case in cases) {
    err <- tryCatch(gen(case[[1]], case[[2]]), error = function(e) conditionMessage(e))
    expect_identical(err, case[[3]])
  }
})

test_that("R carries on and memory stays flat after many failing calls", {
  bad_string <- hex("82 6161 63 61 00 62")  # ["a", "a\0b"]: fails after R objects exist
  calls <- function(n) {
    for (i in seq_len(n)) {
      try(decode_car("x"), silent = TRUE)
      try(decode_cid(c("a", "b")), silent = TRUE)
      try(decode_dag_cbor(bad_string), silent = TRUE)
      # a handler that leaves by a jump from the fault report, before the error
      tryCatch(decode_dag_cbor(bad_string), message = function(m) NULL)
    }
  }
  quiet <- file(nullfile(), open = "wt")
  sink(quiet, type = "message")
  # Fewer under valgrind and the sanitizers, which watch every allocation anyway.
  n <- as.integer(Sys.getenv("LIBQUARN_FLAT_CALLS", "20000"))
  calls(200)
  gc()
  before <- sum(gc()[, 1])
  calls(n)
  after <- sum(gc()[, 1])
  sink(type = "message")
  close(quiet)
  expect_lt(after - before, 5000)
  expect_identical(decode_dag_cbor(as.raw(0x01)), 1L)
})
