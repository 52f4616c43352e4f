# The readers' native library: its own registration, exports and generated
# wrappers, beside libquarn's.

test_that("the readers' library registers its routines and nothing else", {
  meta <- .Call("wrap__get_quarnreaders_metadata", PACKAGE = "quarnreaders")
  expect_identical(meta$name, "quarnreaders")
  calls <- getDLLRegisteredRoutines("quarnreaders")$.Call
  expect_identical(names(calls), paste0("wrap__", vapply(meta$functions, `[[`, "", "mod_name")))
  expect_identical(vapply(calls, function(r) r$numParameters, 1L, USE.NAMES = FALSE),
                   vapply(meta$functions, function(f) length(f$args), 1L))
  expect_length(getDLLRegisteredRoutines("quarnreaders")$.External, 0)
  expect_error(.Call("R_init_quarnreaders", PACKAGE = "quarnreaders"))
  # libquarn's table is untouched by the second library.
  expect_length(getDLLRegisteredRoutines("libquarn")$.Call, 6)
})

test_that("the readers' library exports only its entry point", {
  skip_if(Sys.info()[["sysname"]] != "Linux", "reads an ELF symbol table")
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm not available")
  so <- getLoadedDLLs()[["quarnreaders"]][["path"]]
  symbols <- sub("^.* ", "", system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE))
  expect_identical(setdiff(symbols, c("__bss_start", "_edata", "_end")), "R_init_quarnreaders")
})

test_that("the committed readers' wrappers are the generator's output, and stay internal", {
  path <- test_path("..", "..", "R", "quarnreaders-wrappers.R")
  skip_if_not(file.exists(path), "package sources not available")
  committed <- rawToChar(readBin(path, "raw", file.info(path)$size))
  expect_identical(committed, .Call("wrap__make_quarnreaders_wrappers", TRUE, "quarnreaders",
                                    PACKAGE = "quarnreaders"))
  meta <- .Call("wrap__get_quarnreaders_metadata", PACKAGE = "quarnreaders")
  visible <- vapply(Filter(function(f) !f$hidden, meta$functions), `[[`, "", "r_name")
  expect_false(any(visible %in% getNamespaceExports("libquarn")))
})

test_that("a routine's argument errors and failures are plain errors of libquarn's classes", {
  err <- tryCatch(libquarn:::cid_table(1), error = identity)
  expect_s3_class(err, "libquarn_argument_error")
  expect_identical(err$argument, "x")
  expect_match(conditionMessage(err), "Expected a character vector got Doubles")
  # No fault report reaches the console for the readers' routines.
  expect_silent(try(libquarn:::cid_table(1), silent = TRUE))
})

test_that("the readers' routines are bound by their registered addresses, argument counts checked", {
  ns <- asNamespace("libquarn")
  calls <- getDLLRegisteredRoutines("quarnreaders")$.Call
  for (name in names(calls)) {
    expect_s3_class(get(name, envir = ns), "RegisteredNativeSymbol")
  }
  expect_error(.Call(get("wrap__cid_table", envir = ns)), "Incorrect number of arguments")
  # libquarn's own routine objects are left as registration made them.
  expect_s3_class(get("wrap__decode_car", envir = ns), "NativeSymbolInfo")
})
