# Stress run of the four decoding functions and decode_cids() in one R process.
#
# 1. Random and mutated inputs (mutations of sample.car, of small DAG-CBOR values
#    and of CID texts): every call returns a value of the right shape or fails with
#    exactly "User function panicked: <fn>"; decode_cids() on vectors of random
#    and mutated texts gives, row by row, what decode_cid() gives for each text
#    (or NA where it fails) and one warning naming exactly the failing rows.
# 2. Memory stays flat over many failing calls (decoding faults and argument
#    errors): R's cell counts and the process RSS before and after, within bounds.
# 3. Optionally, under gctorture: a small set of calls must give exactly the values
#    they give without it.
#
# Usage: Rscript tests/stress/stress.R [--iterations=N] [--flat-calls=N]
#          [--gctorture=N] [--lib=DIR] [--seed=N] [--counts=FILE]
# Prints "N passed, N failed" last (and writes "passed failed" to the counts file);
# exits non-zero on any failure.

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit) == 0) return(default)
  value <- sub("^[^=]*=", "", hit[[length(hit)]])
  if (is.numeric(default)) as.numeric(value) else value
}
iterations <- option("iterations", 20000)
flat_calls <- option("flat-calls", 100000)
torture_calls <- option("gctorture", 0)
lib <- option("lib", "")
counts_file <- option("counts", "")
set.seed(option("seed", 1))
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(libquarn))

passed <- 0
failed <- 0
report <- function(ok, what) {
  if (ok) passed <<- passed + 1 else failed <<- failed + 1
  cat(if (ok) "ok  " else "FAIL", what, "\n")
}

hex <- function(h) {
  h <- gsub("[^0-9a-f]", "", h)
  as.raw(strtoi(substring(h, seq(1, nchar(h), 2), seq(2, nchar(h), 2)), 16L))
}

# ---- Samples ----

car_path <- system.file("extdata", "sample.car", package = "libquarn")
if (!nzchar(car_path)) car_path <- file.path("inst", "extdata", "sample.car")
sample_car <- readBin(car_path, "raw", file.info(car_path)$size)
sample_decoded <- decode_car(sample_car)

cid_v1 <- paste0("0171 1220", strrep("ab", 32))
cbor_samples <- c(
  lapply(c("00", "17", "1818", "1bffffffffffffffff", "3bffffffffffffffff", "f4", "f5", "f6",
           "fa3fc00000", "fb7ff8000000000001", "40", "4401020304", "60", "6568656c6c6f",
           "63e282ac", "80", "83010203", "a0", "a2616101616202", "a2616202616101",
           "a16161a1616282f6f5", paste0("d82a5825", "00", cid_v1),
           paste0("82d82a5823001220", strrep("00", 32), "d82a5825", "00", cid_v1),
           "a3636261720363666f6f0163666f6f02", "c100", "8101c100", "f93c00", "5f", "ff",
           "1817", "62c328", "61c3", "9affffffff"), hex),
  list(c(hex("5a00004e20"), as.raw(rep(7, 20000))),  # a byte string past the read buffer
       c(as.raw(rep(0x81, 1000)), as.raw(0)),          # deep nesting that still decodes
       c(as.raw(rep(0x81, 1100)), as.raw(0))))        # nesting past the depth limit
cbor_stream <- do.call(c, cbor_samples[1:21])

cid_samples <- c(
  sample_decoded$header$roots, names(sample_decoded$blocks),
  "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51", paste0("bafyrei", strrep("a", 52)),
  paste0("BAFYREI", strrep("A", 52)), "bafkqaaa", "/ipfs/bafkqaaa", "x/ipfs/bafkqaaa",
  paste0("f", gsub(" ", "", cid_v1)), paste0("F", toupper(gsub(" ", "", cid_v1))),
  "zb2rhe5P4gXftAwvA4eXQ5HJwsER2owDyS9sKaQRRVQPn93bA", "mAXESIA", "k2jmtxu61", "b", "")

# ---- Mutations ----

# Bytes that mean something to the decoders: heads of every major type, lengths at
# their width boundaries, the link tag, varint continuation bytes.
special <- as.raw(c(0x00, 0x01, 0x12, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x20, 0x2a, 0x3b, 0x40,
                    0x58, 0x5b, 0x60, 0x78, 0x7b, 0x7f, 0x80, 0x81, 0x9b, 0xa0, 0xa1, 0xbb,
                    0xc1, 0xd8, 0xf4, 0xf6, 0xf7, 0xf9, 0xfa, 0xfb, 0xff))
some_bytes <- function(n) {
  if (runif(1) < 0.5) return(sample(special, n, replace = TRUE))
  as.raw(sample.int(256, n, replace = TRUE) - 1L)
}
# A position in 0..n (for insertions and cuts).
cut_at <- function(n) sample.int(n + 1L, 1L) - 1L

mutate_once <- function(x, pool) {
  n <- length(x)
  switch(sample.int(7, 1),
    { if (n > 0) { i <- sample.int(n, min(n, sample.int(4, 1))); x[i] <- some_bytes(length(i)) }; x },
    { append(x, some_bytes(sample.int(8, 1)), after = cut_at(n)) },
    { if (n > 0) { i <- sample.int(n, 1); x[-(i:min(n, i + sample.int(16, 1) - 1L))] } else x },
    { x[seq_len(cut_at(n))] },
    { other <- pool[[sample.int(length(pool), 1)]]
      c(x[seq_len(cut_at(n))], other[-seq_len(cut_at(length(other)))]) },
    { if (n > 0) { i <- sample.int(n, 1); x[i] <- xor(x[i], as.raw(2^(sample.int(8, 1) - 1))) }; x },
    { some_bytes(sample.int(64, 1) - 1L) })
}
mutate <- function(x, pool) {
  for (k in seq_len(sample.int(3, 1))) x <- mutate_once(x, pool)
  x
}
mutate_text <- function(text, pool) {
  bytes <- mutate(charToRaw(text), lapply(pool, charToRaw))
  rawToChar(bytes[bytes != as.raw(0)])  # R strings cannot hold NUL
}

# ---- Calling and checking ----

functions <- list(decode_car = decode_car, decode_cid = decode_cid,
                  decode_dag_cbor = decode_dag_cbor, decode_dag_cbor_multi = decode_dag_cbor_multi,
                  decode_cids = decode_cids)

# Texts for decode_cids(): CIDs, mutated ones, NA and empty strings, a non-ASCII one.
cid_texts <- function() {
  n <- sample.int(9, 1) - 1L
  x <- vapply(seq_len(n), function(i) {
    switch(sample.int(5, 1), sample(cid_samples, 1), mutate_text(sample(cid_samples, 1), cid_samples),
           mutate_text(sample(cid_samples, 1), cid_samples), NA_character_,
           if (runif(1) < 0.5) "" else paste0("b\u00e9", sample(cid_samples, 1)))
  }, "")
  x
}

# decode_cids(x) row by row against decode_cid() on each text; NULL when they agree.
cids_problem <- function(x) {
  warned <- NULL
  value <- tryCatch(withCallingHandlers(decode_cids(x), warning = function(w) {
    warned <<- w
    invokeRestart("muffleWarning")
  }), error = function(e) e)
  if (inherits(value, "error")) return(paste0("unexpected error: ", conditionMessage(value)))
  outcomes[["values"]] <<- outcomes[["values"]] + 1
  if (!is.data.frame(value) || !identical(names(value), c("cid", "version", "codec", "hash", "size", "digest")) ||
        nrow(value) != length(x)) return("shape")
  failing <- integer(0)
  for (i in seq_along(x)) {
    one <- if (is.na(x[[i]])) NULL else tryCatch(decode_cid(x[[i]]), error = function(e) e)
    row <- list(value$version[[i]], value$codec[[i]], value$hash[[i]], value$size[[i]], value$digest[[i]])
    if (is.null(one) || inherits(one, "error")) {
      if (!is.null(one)) failing <- c(failing, i)
      if (!identical(row, list(NA_integer_, NA_integer_, NA_integer_, NA_integer_, NULL)) || !is.na(value$cid[[i]]))
        return(sprintf("row %d is not all NA", i))
    } else {
      if (!identical(row, list(one$version, one$codec, one$hash$code, one$hash$size, one$hash$digest)))
        return(sprintf("row %d differs from decode_cid()", i))
      if (!identical(decode_cid(value$cid[[i]]), one)) return(sprintf("row %d's cid text is another CID", i))
    }
  }
  if (length(failing) == 0) return(if (is.null(warned)) NULL else "a warning without failures")
  if (!inherits(warned, "libquarn_cid_warning") || !identical(warned$rows, failing) ||
        length(warned$reasons) != length(failing)) return("the warning's rows")
  NULL
}

# The shape every successful result has; NULL when it is right, otherwise what is wrong.
shape_problem <- function(fn, value, arg) {
  switch(fn,
    decode_car = {
      if (!identical(names(value), c("header", "blocks"))) return("names")
      h <- value$header
      if (!identical(h$version, 1L) || !is.character(h$roots) || length(h$roots) == 0) return("header")
      b <- value$blocks
      if (!is.list(b) || length(names(b)) != length(b) || anyDuplicated(names(b))) return("blocks")
      NULL
    },
    decode_cid = {
      if (!identical(names(value), c("version", "codec", "hash"))) return("names")
      if (!value$version %in% 0:1 || length(value$hash$digest) != value$hash$size) return("hash")
      NULL
    },
    decode_dag_cbor_multi = {
      used <- attr(value, "bytes_consumed")
      if (!is.list(value) || !is.integer(used) || used < 0 || used > length(arg)) return("bytes_consumed")
      if (length(value) == 0 && used != 0) return("empty list with bytes consumed")
      NULL
    },
    NULL)
}

# Runs one call; the problem found, or NULL. Counts values and faults as it goes.
outcomes <- c(values = 0, faults = 0)
check_call <- function(fn, arg) {
  if (fn == "decode_cids") return(cids_problem(arg))
  value <- tryCatch(functions[[fn]](arg), error = function(e) e)
  if (inherits(value, "error")) {
    msg <- conditionMessage(value)
    if (identical(msg, paste0("User function panicked: ", fn))) {
      outcomes[["faults"]] <<- outcomes[["faults"]] + 1
      return(NULL)
    }
    return(paste0("unexpected error: ", msg))
  }
  outcomes[["values"]] <<- outcomes[["values"]] + 1
  shape_problem(fn, value, arg)
}

# Fault reports go to R's message stream; they are expected by the thousand here.
devnull <- file(nullfile(), open = "w")
quiet <- function(expr) {
  sink(devnull, type = "message")
  on.exit(sink(type = "message"))
  expr
}

# ---- 1. Random and mutated inputs ----

# A fault must leave its report on the message stream.
report_text <- paste(utils::capture.output(try(decode_cid("x"), silent = TRUE), type = "message"),
                     collapse = "\n")
report(grepl("libquarn: decode_cid failed at", report_text, fixed = TRUE) &&
         grepl("Failed to decode CID: Input too short", report_text, fixed = TRUE),
       "a fault writes its report to the message stream")

random_inputs <- function() {
  problems <- character(0)
  for (i in seq_len(iterations)) {
    kind <- sample.int(5, 1)
    fn <- names(functions)[kind]
    arg <- switch(kind,
      mutate(sample_car, list(sample_car, cbor_stream)),
      mutate_text(sample(cid_samples, 1), cid_samples),
      if (runif(1) < 0.1) some_bytes(sample.int(32, 1)) else mutate(sample(cbor_samples, 1)[[1]], cbor_samples),
      mutate(if (runif(1) < 0.5) cbor_stream else sample(cbor_samples, 1)[[1]], cbor_samples),
      cid_texts())
    problem <- check_call(fn, arg)
    if (!is.null(problem)) {
      shown <- if (is.raw(arg)) paste(head(arg, 64), collapse = "") else paste(deparse(arg), collapse = "")
      problems <- c(problems, sprintf("%s(%s): %s", fn, shown, problem))
    }
  }
  problems
}
if (iterations > 0) {
  problems <- quiet(random_inputs())
  report(length(problems) == 0,
         sprintf("%d random and mutated calls (%d values, %d faults) %s", iterations, outcomes[["values"]],
                 outcomes[["faults"]], paste(head(problems, 5), collapse = "\n")))
  # Both roads must be well travelled, or the mutations are not doing their job.
  if (iterations >= 1000) report(all(outcomes >= iterations / 10), "mutated inputs both decode and fail")
}

# ---- 2. Memory over many failing calls ----

failing_calls <- list(
  function() decode_dag_cbor(raw(0)),
  function() decode_dag_cbor(as.raw(c(0xa2, 0x61, 0x61, 0x01, 0x61, 0x61, 0x02))),
  function() decode_dag_cbor(as.raw(c(0x82, 0x01, 0xc1, 0x00))),
  function() decode_cid("bafyrei"),
  function() decode_cid("QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh5l"),
  function() decode_car(sample_car[1:30]),
  function() decode_car(raw(0)),
  function() decode_dag_cbor("not raw"),
  function() decode_cid(NA_character_),
  function() decode_cid(c("a", "b")),
  function() decode_car(1:3),
  function() decode_cids(1:3),
  function() tryCatch(decode_cids(c("bafyrei", NA, "x")), warning = function(w) stop(conditionMessage(w))))

rss_kb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE)))
}
cells_used <- function() {
  g <- gc()
  c(ncells = g["Ncells", 1], vcells = g["Vcells", 1])
}
run_failing <- function(n) {
  errors <- 0
  for (i in seq_len(n)) {
    call <- failing_calls[[(i - 1) %% length(failing_calls) + 1]]
    if (inherits(tryCatch(call(), error = function(e) e), "error")) errors <- errors + 1
  }
  errors
}

if (flat_calls > 0) {
  quiet(run_failing(min(flat_calls, 5000)))  # warm up R's and the allocator's pools
  before_cells <- cells_used()
  before_rss <- rss_kb()
  errors <- quiet(run_failing(flat_calls))
  after_cells <- cells_used()
  after_rss <- rss_kb()
  report(errors == flat_calls, sprintf("%d of %d calls failed", errors, flat_calls))
  grown <- after_cells - before_cells
  report(all(grown <= c(2000, 20000)),
         sprintf("R cells flat over %d failing calls (Ncells %+d, Vcells %+d)",
                 flat_calls, grown[["ncells"]], grown[["vcells"]]))
  # Without a leak RSS does not move at all (valgrind adds well under 2 MB of its own);
  # 100 bytes kept per fault already grow it by 4 MB over 100,000 calls.
  report(after_rss - before_rss <= 2048,
         sprintf("RSS flat over %d failing calls (%.0f kB -> %.0f kB)", flat_calls, before_rss, after_rss))
}

# ---- 3. gctorture ----

if (torture_calls > 0) {
  cases <- list(list("decode_car", sample_car), list("decode_dag_cbor_multi", cbor_stream))
  # Results that outgrow the vector they start in: 200 values of a stream, and a
  # list of 200 one-byte items that starts at room for 26.
  small_ints <- as.raw(rep(1:20, 10))
  cases[[3]] <- list("decode_dag_cbor_multi", small_ints)
  cases[[4]] <- list("decode_dag_cbor", c(as.raw(c(0x98, 200)), small_ints))
  for (s in cbor_samples[1:21]) cases[[length(cases) + 1]] <- list("decode_dag_cbor", s)
  for (t in cid_samples[1:6]) cases[[length(cases) + 1]] <- list("decode_cid", t)
  cases[[length(cases) + 1]] <- list("decode_cids", c(cid_samples, NA, "x", mutate_text(cid_samples[[1]], cid_samples)))
  for (k in seq_len(torture_calls)) {
    cases[[length(cases) + 1]] <- list("decode_dag_cbor", mutate(sample(cbor_samples, 1)[[1]], cbor_samples))
  }
  # Values, errors and (decode_cids) warnings.
  run_cases <- function() lapply(cases, function(c) {
    warned <- NULL
    value <- tryCatch(withCallingHandlers(functions[[c[[1]]]](c[[2]]), warning = function(w) {
      warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    }), error = conditionMessage)
    list(value, warned)
  })
  expected <- quiet(run_cases())
  gctorture(TRUE)
  tortured <- quiet(run_cases())
  gctorture(FALSE)
  report(identical(tortured, expected), sprintf("%d calls under gctorture give the same values", length(cases)))
}

cat(sprintf("%d passed, %d failed\n", passed, failed))
if (nzchar(counts_file)) writeLines(sprintf("%d %d", passed, failed), counts_file)
quit(status = if (failed == 0) 0 else 1, save = "no")
