test_that("exactly the six routines are registered, in table order", {
  routines <- getDLLRegisteredRoutines("libquarn")
  calls <- routines$.Call
  expect_identical(names(calls), c(
    "wrap__decode_dag_cbor", "wrap__decode_dag_cbor_multi", "wrap__decode_cid",
    "wrap__decode_car", "wrap__get_libquarn_metadata", "wrap__make_libquarn_wrappers"))
  expect_identical(vapply(calls, function(r) r$numParameters, integer(1), USE.NAMES = FALSE),
                   c(1L, 1L, 1L, 1L, 0L, 2L))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("routines are reachable by name and by symbol, and nothing else is", {
  by_name <- .Call("wrap__get_libquarn_metadata", PACKAGE = "libquarn")
  by_symbol <- .Call(getNativeSymbolInfo("wrap__get_libquarn_metadata", "libquarn"))
  expect_identical(by_name, by_symbol)
  expect_identical(by_name$name, "libquarn")
  expect_error(.Call("wrap__decode_carr", raw(0), PACKAGE = "libquarn"))
  expect_error(.Call("R_init_libquarn", PACKAGE = "libquarn"))
  # R checks the argument count before the routine runs.
  expect_error(.Call("wrap__decode_car", PACKAGE = "libquarn"), "argument")
})

# ELF only: the Windows and macOS export tables are checked by the platform builds.
test_that("the shared library exports only its entry point", {
  skip_if(Sys.info()[["sysname"]] != "Linux", "reads an ELF symbol table")
  so <- getLoadedDLLs()[["libquarn"]][["path"]]
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm not available")
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  symbols <- sub("^.* ", "", out)
  # GNU ld adds these section bounds to a library whose exports no version script limits.
  symbols <- setdiff(symbols, c("__bss_start", "_edata", "_end"))
  expect_identical(symbols, "R_init_libquarn")
})
