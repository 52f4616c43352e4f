# Failures reach R as conditions that code can select by class and read: a
# decoding failure as libquarn_error with the fault report's reason and
# position, a failed argument conversion as libquarn_argument_error naming the
# argument. Message and call stay those of the plain error R gave before.

# Evaluates the call `call` and returns its condition and the fault report.
catch_failure <- function(call, env = parent.frame()) {
  cond <- NULL
  report <- utils::capture.output(
    cond <- tryCatch({ eval(call, env); NULL }, error = function(e) e),
    type = "message"
  )
  list(cond = cond, report = report)
}

test_that("a decoding failure is a libquarn_error carrying the reason and where", {
  P <- "Failed to decode CAR file: Failed to parse CAR file: "
  cases <- list(
    list("decode_car", hex("05 a1"), paste0(P, "early eof"), 2, "byte"),
    list("decode_car", raw(0), paste0(P, "failed to parse uvarint for header"), 0, "byte"),
    list("decode_dag_cbor", hex("82 01 1900ff"), "Number not minimally encoded.", 2, "byte"),
    list("decode_dag_cbor", hex("82 01 61 00"),
         "text holds a NUL character, which an R string cannot", 3, "byte"),
    list("decode_cid", "bafy!", "Failed to decode CID: Failed to parse multihash", 4, "character"),
    # characters, not bytes: the "\u00e9" takes two bytes
    list("decode_cid", "\u00e9/ipfs/xafy", "Failed to decode CID: Failed to parse multihash", 7, "character"),
    # base58 digits whose bytes are not a CID: no one character is to blame
    list("decode_cid", "zBn", "Failed to decode CID: Unrecognized CID version", NA_real_, NA_character_)
  )
  for (case in cases) {
    fn <- case[[1]]
    call <- as.call(list(as.name(fn), case[[2]]))
    got <- catch_failure(call)
    cond <- got$cond
    label <- paste(deparse(call), collapse = "")
    expect_identical(class(cond), c("libquarn_error", "error", "condition"), info = label)
    expect_identical(conditionMessage(cond), paste0("User function panicked: ", fn), info = label)
    expect_identical(conditionCall(cond), call, info = label)
    expect_identical(cond$function_name, fn, info = label)
    expect_identical(cond$reason, case[[3]], info = label)
    expect_identical(cond$offset, case[[4]], info = label)
    expect_identical(cond$offset_unit, case[[5]], info = label)
    # The condition and the report tell the same: reason, then position line.
    where <- if (is.na(cond$offset)) NULL else
      sprintf("at %s offset %.0f of the %s", cond$offset_unit, cond$offset,
              if (cond$offset_unit == "byte") "input" else "text")
    expect_identical(got$report[-1], c(cond$reason, where), info = label)
  }
})

test_that("a failed argument conversion is a libquarn_argument_error naming the argument", {
  gen <- function(flag, name) .Call("wrap__make_libquarn_wrappers", flag, name, PACKAGE = "libquarn")
  cases <- list(
    list(quote(decode_car("x")), "decode_car", "data", "Expected Raw got Strings"),
    list(quote(decode_dag_cbor(NULL)), "decode_dag_cbor", "data", "Expected Raw got Null"),
    list(quote(decode_dag_cbor_multi(1:3)), "decode_dag_cbor_multi", "data", "Expected Raw got Integers"),
    list(quote(decode_cid(NA)), "decode_cid", "cid_str", "Must not be NA."),
    list(quote(decode_cid(c("a", "b"))), "decode_cid", "cid_str", "Expected Scalar, got Strings"),
    list(quote(gen(NA, "libquarn")), "make_libquarn_wrappers", "use_symbols", "Must not be NA."),
    list(quote(gen(TRUE, 3)), "make_libquarn_wrappers", "package_name", "Expected Strings got Doubles")
  )
  for (case in cases) {
    call <- case[[1]]
    got <- catch_failure(call)
    cond <- got$cond
    label <- deparse(call)
    expect_identical(class(cond), c("libquarn_argument_error", "error", "condition"), info = label)
    expect_identical(conditionMessage(cond), case[[4]], info = label)
    expect_identical(conditionCall(cond), call, info = label)
    expect_identical(cond$function_name, case[[2]], info = label)
    expect_identical(cond$argument, case[[3]], info = label)
    expect_length(got$report, 0)
  }
})

test_that("handlers select the failures by class, and R carries on after them", {
  reason <- function(expr) {
    tryCatch(expr, libquarn_argument_error = function(e) paste("argument", e$argument),
             libquarn_error = function(e) e$reason)
  }
  quiet <- file(nullfile(), open = "wt")
  sink(quiet, type = "message")
  got <- c(reason(decode_cid("f0271")), reason(decode_car(1L)))
  sink(type = "message")
  close(quiet)
  expect_identical(got, c("Failed to decode CID: Unrecognized CID version", "argument data"))
  # An error of R's own is not taken for one of these.
  expect_identical(tryCatch(stop("other"), libquarn_error = function(e) "taken", error = function(e) "plain"),
                   "plain")
  expect_identical(decode_dag_cbor(as.raw(0x01)), 1L)
})

test_that("an uncaught failure prints as R's errors do", {
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- "library(libquarn); decode_car(raw(0))"
  out <- suppressWarnings(system2(rscript, c("-e", shQuote(script)), stdout = TRUE, stderr = TRUE,
                                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))))
  expect_true("Error in decode_car(raw(0)) : User function panicked: decode_car" %in% out,
              info = paste(out, collapse = "\n"))
})
