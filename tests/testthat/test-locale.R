# Strings must come back marked UTF-8 whatever the session's locale, so that they
# compare equal to UTF-8 literals and convert correctly for display.

test_that("non-ASCII strings and keys stay UTF-8 in the C locale", {
  rscript <- file.path(R.home("bin"), "Rscript")
  skip_if_not(file.exists(rscript), "Rscript not found")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    'library(libquarn)',
    # {"ключ": "ανάλυση", "k": ["水", "é"]}
    'x <- decode_dag_cbor(as.raw(c(0xa2, 0x61, 0x6b, 0x82, 0x63, 0xe6, 0xb0, 0xb4, 0x62, 0xc3, 0xa9,',
    '  0x68, 0xd0, 0xba, 0xd0, 0xbb, 0xd1, 0x8e, 0xd1, 0x87,',
    '  0x6e, 0xce, 0xb1, 0xce, 0xbd, 0xce, 0xac, 0xce, 0xbb, 0xcf, 0x85, 0xcf, 0x83, 0xce, 0xb7)))',
    'strings <- c(names(x), x[[1]][[1]], x[[1]][[2]], x[[2]])',
    'cat(Sys.getlocale("LC_CTYPE"), l10n_info()[["UTF-8"]], "\\n")',
    'cat(Encoding(strings), "\\n")',
    'cat(identical(names(x), c("k", "\\u043a\\u043b\\u044e\\u0447")),',
    '    identical(x[[1]], list("\\u6c34", "\\u00e9")),',
    '    identical(x[[2]], "\\u03b1\\u03bd\\u03ac\\u03bb\\u03c5\\u03c3\\u03b7"),',
    '    identical(enc2utf8(x[[2]]), x[[2]]), "\\n")'
  ), script)
  out <- system2(rscript, c("--vanilla", script), stdout = TRUE, stderr = TRUE,
                 env = c("LC_ALL=C", "LANG=C", paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  expect_identical(out[[1]], "C FALSE ")
  expect_identical(out[[2]], "unknown UTF-8 UTF-8 UTF-8 UTF-8 ")
  expect_identical(out[[3]], "TRUE TRUE TRUE TRUE ")
})
