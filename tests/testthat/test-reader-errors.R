# A decoder's failure inside a reader: an error in words, with the reader's
# call, the decoder's fields, and no fault report or C++ source place anywhere.

sample_car <- function() read_bytes(system.file("extdata", "sample.car", package = "libquarn"))

reader_cases <- function() {
  car <- sample_car()
  list(
    list(reader = "read_car", bytes = car[1:30], reason = "early eof", offset = 30,
         message = "cannot read the CAR header: the input ends at byte 30 (early eof)"),
    # a header whose version is not an array of roots
    list(reader = "read_car", bytes = hex("05 a1 61 61 01 00"), reason = "Unexpected cbor code", offset = 4,
         message = "cannot read the CAR header: an item of an unexpected kind at byte 4 (Unexpected cbor code"),
    list(reader = "stream_car", bytes = car[1:30], reason = "early eof", offset = 30,
         message = "cannot read the CAR header: the input ends at byte 30 (early eof)"),
    list(reader = "read_dag_cbor", bytes = hex("82 01 1900ff"), reason = "Number not minimally encoded.",
         offset = 2, message = "cannot read a DAG-CBOR value: a number is not written in its shortest form at byte 2"),
    list(reader = "read_dag_cbor", bytes = hex("ff"), reason = "Unexpected cbor code", offset = 0,
         message = "cannot read a DAG-CBOR value: an item of an unexpected kind at byte 0 (Unexpected cbor code")
  )
}

test_that("a reader's error says what, why and where, keeps the decoder's fields, and shows no report", {
  path <- tempfile()
  on.exit(unlink(path))
  for (case in reader_cases()) {
    writeBin(case$bytes, path)
    call <- call(case$reader, path)
    err <- NULL
    shown <- c(utils::capture.output(
      shown_msg <- utils::capture.output(err <- tryCatch(eval(call), error = function(e) e), type = "message")
    ), shown_msg)
    expect_identical(class(err), c("libquarn_error", "error", "condition"), info = case$reader)
    expect_identical(conditionCall(err), call)
    expect_true(startsWith(conditionMessage(err), case$message), info = conditionMessage(err))
    expect_match(err$reason, case$reason, fixed = TRUE)
    expect_identical(err$offset, case$offset)
    expect_identical(err$offset_unit, "byte")
    expect_match(err$function_name, "^decode_")
    expect_length(shown, 0)
    # try(silent = TRUE) prints nothing, on either stream
    printed <- c(utils::capture.output(
      printed_msg <- utils::capture.output(try(eval(call), silent = TRUE), type = "message")
    ), printed_msg)
    expect_length(printed, 0)
  }
  writeBin(sample_car()[1:30], path)
  expect_error(read_car(path), "early eof")
  # The decoders themselves keep their report and error.
  expect_fault_report(decode_car(sample_car()[1:30]), "decode_car",
                      "Failed to decode CAR file: Failed to parse CAR file: early eof", "at byte offset 30 of the input")
})

test_that("every reason text the decoders give has words of its own", {
  reasons <- c("Failed to decode CAR file: Failed to parse CAR file: early eof", "failed to fill whole buffer",
               "Unexpected end of file.", "Failed to decode CAR file: ld read too large 8388608",
               "Failed to decode CAR file: Failed to parse CAR file: decode error: encoding is not minimal",
               "Failed to decode CID: Unrecognized CID version", "Duplicate map key.", "Unknown cbor tag `7`.",
               "invalid utf-8 sequence of 1 bytes from index 0", "Invalid Cid prefix: 1",
               "Maximum nesting depth of 512 exceeded.", "text holds a NUL character, which an R string cannot",
               "Length out of range when decoding bytes.", "Failed to decode CID: Failed to parse multihash")
  for (reason in reasons) {
    words <- libquarn:::plain_reason(reason, 7, "byte")
    # the words come first, then where, then the decoder's text without its prefixes
    expect_match(words, "^[a-z].* at byte 7 \\(", info = reason)
    expect_true(endsWith(words, paste0("(", libquarn:::short_reason(reason), ")")), info = reason)
    expect_false(grepl("Failed to decode", words, fixed = TRUE), info = reason)
  }
  expect_identical(libquarn:::plain_reason("something new", NA), "something new")
  expect_identical(libquarn:::count_text(1, "values"), "1 value")
  expect_identical(libquarn:::count_text(97571, "blocks"), "97,571 blocks")
  expect_identical(libquarn:::count_text(0, "value"), "0 values")
})

test_that("the incomplete warning counts in words and keeps its fields", {
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(c(cbor(1L), cbor("two"), hex("ff")), path)
  w <- tryCatch(read_dag_cbor_multi(path), warning = function(w) w)
  expect_s3_class(w, "libquarn_incomplete")
  expect_identical(conditionMessage(w), paste(
    "input not read to its end: reading stopped at byte 5, after 2 values:",
    "an item of an unexpected kind (Unexpected cbor code `0xff` when decoding `IPLD value`.)"))
  expect_identical(list(w$offset, w$read, w$unit), list(5, 2L, "values"))
  writeBin(c(cbor(1L), cbor(2L)), path)
  w <- tryCatch(read_dag_cbor(path), warning = function(w) w)
  expect_match(conditionMessage(w), "after 1 value: bytes after the value$")
})

run_rscript <- function(code) {
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")), code), script)
  on.exit(unlink(script))
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE))
  out
}

test_that("an uncaught reader error, in a child R and in a PSOCK worker, names the reason and no source file", {
  path <- tempfile()
  on.exit(unlink(path))
  writeBin(sample_car()[1:30], path)
  out <- run_rscript(sprintf("libquarn::read_car(%s)", deparse(path)))
  text <- paste(out, collapse = "\n")
  expect_match(text, "cannot read the CAR header: the input ends at byte 30 (early eof)", fixed = TRUE)
  expect_false(grepl("\\.cpp|libquarn: decode_car failed|User function panicked", text))

  skip_if_not_installed("parallel")
  cl <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, function(paths) .libPaths(paths), .libPaths())
  parallel::clusterCall(cl, function(p) assign("path", p, envir = globalenv()), path)
  err <- tryCatch(parallel::clusterEvalQ(cl, libquarn::read_car(path)), error = function(e) e)
  expect_match(conditionMessage(err), "the input ends at byte 30 (early eof)", fixed = TRUE)
  expect_false(grepl("\\.cpp", conditionMessage(err)))
})
