# Writes the benchmark corpora: for each shape the DAG-CBOR bytes, the same data
# as JSON, and R's serialize() of the decoded result; for the post records also
# a stream of one value per record and a CAR v1 archive with one block per record.
# Deterministic (fixed seed); a few tens of megabytes per shape.
#
# Usage: Rscript bench/make-corpus.R [DATA_DIR] [SCALE] [LIBRARY]
#   DATA_DIR  where to write (default bench/data, which git ignores)
#   SCALE     size factor (default 1: about 20-35 MB of DAG-CBOR per shape)
#   LIBRARY   a library holding an installed libquarn, put first on .libPaths()

args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args) >= 1) args[[1]] else "bench/data"
scale <- if (length(args) >= 2) as.numeric(args[[2]]) else 1
if (length(args) >= 3) .libPaths(c(args[[3]], .libPaths()))
suppressPackageStartupMessages(library(libquarn))
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "..", "tests", "testthat", "helper-cbor-writer.R"))
dir.create(dir, showWarnings = FALSE, recursive = TRUE)

write_raw <- function(bytes, name) {
  writeBin(bytes, file.path(dir, name))
  cat(sprintf("  %-22s %8.1f MB\n", name, length(bytes) / 1e6))
}
write_text <- function(text, name) {
  con <- file(file.path(dir, name), "wb")
  writeChar(text, con, eos = NULL, useBytes = TRUE)
  close(con)
  cat(sprintf("  %-22s %8.1f MB\n", name, nchar(text, type = "bytes") / 1e6))
}
# The decoded value, serialized as R would save it.
write_serialized <- function(cbor, name) {
  write_raw(serialize(decode_dag_cbor(cbor), NULL), name)
}
top_array <- function(items) c(head_bytes(4, col_n(items)), items$bytes)
json_array <- function(items) paste0("[", paste(items, collapse = ","), "]")

# ---- post records --------------------------------------------------------

words <- list(
  latin = c("the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "data", "graph",
            "content", "address", "block", "river", "mountain", "coffee", "morning", "great",
            "thread", "today", "release", "version", "people", "really", "think", "about"),
  cyrillic = c("привет", "мир", "данные", "граф", "сегодня", "утро", "кофе", "река", "гора",
               "новый", "выпуск", "люди", "думаю", "очень", "хорошо"),
  greek = c("γεια", "κόσμος", "δεδομένα", "γράφος", "σήμερα", "πρωί", "καφές", "ποτάμι"),
  arabic = c("مرحبا", "عالم", "بيانات", "اليوم", "صباح", "قهوة", "نهر", "جبل", "جديد"),
  devanagari = c("नमस्ते", "दुनिया", "डेटा", "आज", "सुबह", "कॉफ़ी", "नदी", "पहाड़"),
  cjk = strsplit("数据图内容地址区块今天早上咖啡河流山脉新版本发布人们觉得非常好的是在有这个", "")[[1]],
  japanese = strsplit("こんにちはせかいきょうはいいてんきですねデータグラフ", "")[[1]],
  emoji = c("\U1F600", "\U1F680", "\U1F30D", "\u2615", "\U1F525", "\u2728", "\U1F389", "\U1F44D")
)
script_langs <- c(latin = "en", cyrillic = "ru", greek = "el", arabic = "ar", devanagari = "hi",
                  cjk = "zh", japanese = "ja", emoji = "en")
extra_langs <- c("en", "de", "fr", "es", "pt", "uk", "ko", "it")

post_text <- function(n) {
  script <- sample(names(words), n, replace = TRUE, prob = c(8, 2, 1, 1, 1, 2, 2, 1))
  nwords <- sample(3:45, n, replace = TRUE)
  owner <- rep.int(seq_len(n), nwords)
  tok <- character(length(owner))
  for (s in names(words)) {
    sel <- which(script[owner] == s)
    tok[sel] <- sample(words[[s]], length(sel), replace = TRUE)
  }
  # A sprinkle of emoji in every script.
  sprinkle <- runif(length(tok)) < 0.04
  tok[sprinkle] <- paste0(tok[sprinkle], sample(words$emoji, sum(sprinkle), replace = TRUE))
  sep <- ifelse(script %in% c("cjk", "japanese"), "", " ")
  text <- vapply(split(tok, owner), paste, "", collapse = " ")
  text[sep == ""] <- gsub(" ", "", text[sep == ""], fixed = TRUE)
  list(text = unname(text), lang = unname(script_langs[script]))
}

iso_dates <- function(n) {
  t <- as.POSIXct("2023-01-01", tz = "UTC") + sort(runif(n, 0, 2 * 365 * 86400))
  paste0(format(t, "%Y-%m-%dT%H:%M:%S", tz = "UTC"), sprintf(".%03dZ", sample(0:999, n, TRUE)))
}

b32 <- c(letters, 2:7)
rand_ids <- function(n, k) {
  m <- matrix(sample(b32, n * k, replace = TRUE), nrow = n)
  do.call(paste0, as.data.frame(m))
}

make_records <- function(n) {
  digests <- matrix(as.raw(sample.int(256, 32 * (n + 1), replace = TRUE) - 1), nrow = 32)
  cids <- cid_v1_bytes(digests)  # block i has CID i; CID n + 1 is the root
  cid_of <- function(i) as.vector(matrix(cids, nrow = 36)[, i])

  posts <- post_text(n)
  dates <- iso_dates(n)
  nlangs <- sample(1:3, n, replace = TRUE, prob = c(7, 2, 1))
  lang_owner <- rep.int(seq_len(n), nlangs)
  langs <- sample(extra_langs, length(lang_owner), replace = TRUE)
  first <- !duplicated(lang_owner)
  langs[first] <- posts$lang
  ntags <- sample(0:4, n, replace = TRUE, prob = c(5, 2, 1, 1, 1))
  tag_owner <- rep.int(seq_len(n), ntags)
  tags <- paste0("#", sample(c(words$latin, words$cyrillic, "ipld", "rstats", "dev"), length(tag_owner), TRUE))
  is_reply <- runif(n) < 0.5 & seq_len(n) > 2
  root <- ifelse(is_reply, pmax(1, floor(runif(n) * (seq_len(n) - 1))), 0)
  parent <- ifelse(is_reply, pmax(root, seq_len(n) - 1 - floor(rexp(n, 0.2))), 0)
  likes <- floor(rexp(n, 1 / 40) ^ 1.5)
  reposts <- floor(likes / sample(2:20, n, TRUE))
  score <- round(runif(n) * log1p(likes), 6)
  handles <- paste0(sample(c(words$latin, "alice", "bob", "carol", "dave"), n, TRUE),
                    sample(1:9999, n, TRUE), ".example.com")
  dids <- paste0("did:plc:", rand_ids(n, 24))

  reply_map <- col_map(list(
    root = col_link(cids[as.vector(outer(1:36, (pmax(root, 1) - 1) * 36, `+`))]),
    parent = col_link(cids[as.vector(outer(1:36, (pmax(parent, 1) - 1) * 36, `+`))])))
  reply <- cat_cols(col_pick(reply_map, is_reply), col_pick(col_null(n), !is_reply))
  cbor <- col_map(list(
    tags = col_array(col_text(tags), tag_owner, n),
    text = col_text(posts$text),
    langs = col_array(col_text(langs), lang_owner, n),
    reply = reply,
    score = col_float(score),
    author = col_map(list(did = col_text(dids), handle = col_text(handles))),
    createdAt = col_text(dates),
    likeCount = col_int(likes),
    repostCount = col_int(reposts)))

  # Link texts as the decoder renders them.
  link_text <- unlist(decode_dag_cbor(c(head_bytes(4, n + 1), col_link(cids)$bytes)))
  json_reply <- ifelse(is_reply,
                       json_object(list(root = json_str(link_text[pmax(root, 1)]),
                                        parent = json_str(link_text[pmax(parent, 1)]))),
                       "null")
  json <- json_object(list(
    tags = json_group(json_str(tags), tag_owner, n),
    text = json_str(posts$text),
    langs = json_group(json_str(langs), lang_owner, n),
    reply = json_reply,
    score = json_float(score),
    author = json_object(list(did = json_str(dids), handle = json_str(handles))),
    createdAt = json_str(dates),
    likeCount = json_int(likes),
    repostCount = json_int(reposts)))
  list(cbor = cbor, json = json, cids = cids[seq_len(36 * n)], root = cid_of(n + 1))
}

# ---- shapes ---------------------------------------------------------------

shape_records <- function() {
  r <- make_records(round(80000 * scale))
  cbor <- top_array(r$cbor)
  write_raw(cbor, "records.cbor")
  write_text(json_array(r$json), "records.json")
  write_serialized(cbor, "records.rser")
  write_raw(r$cbor$bytes, "records.stream.cbor")
  write_raw(car_file(r$root, r$cids, r$cbor), "records.car")
}

shape_numbers <- function() {
  n <- round(1e6 * scale)
  small <- sample(0:23, n, TRUE)
  int32 <- sample(65536:.Machine$integer.max, n, TRUE)
  int64 <- sample.int(2^21 - 1, n, TRUE) * 2^32 + sample.int(2^31, n, TRUE)
  negative <- -floor(2^runif(n, 0, 40)) - 1
  float <- round(rnorm(n) * 10^sample(-3:6, n, TRUE), 4)
  float[sample(n, n %/% 4)] <- runif(n %/% 4)
  columns <- list(float = col_float(float), int32 = col_int(int32), int64 = col_int(int64),
                  small = col_int(small), negative = col_int(negative))
  cbor <- c(head_bytes(5, length(columns)), unlist(lapply(names(columns), function(k) {
    c(text_bytes(k), head_bytes(4, n), columns[[k]]$bytes)
  })))
  write_raw(cbor, "numbers.cbor")
  json_cols <- list(float = json_float(float), int32 = json_int(int32), int64 = json_int(int64),
                    small = json_int(small), negative = json_int(negative))
  write_text(paste0("{", paste(vapply(names(json_cols), function(k) {
    paste0(json_str(k), ":[", paste(json_cols[[k]], collapse = ","), "]")
  }, ""), collapse = ","), "}"), "numbers.json")
  write_serialized(cbor, "numbers.rser")
}

shape_bytes <- function() {
  n <- round(900 * scale)
  sizes <- sample(1024:65536, n, TRUE)
  pieces <- split(as.raw(sample.int(256, sum(sizes), TRUE) - 1), rep.int(seq_len(n), sizes))
  cbor <- top_array(col_bytes(pieces))
  write_raw(cbor, "bytes.cbor")
  write_text(json_array(json_str(gsub("\n", "", vapply(pieces, jsonlite::base64_enc, ""), fixed = TRUE))), "bytes.json")
  write_serialized(cbor, "bytes.rser")
}

shape_wide <- function() {
  n <- round(500000 * scale)
  stems <- c(words$latin, "user", "item", "key", "node", "field", "attr", "slot")
  keys <- unique(paste0(sample(stems, 1.2 * n, TRUE), "_", rand_ids(1.2 * n, 6)))[seq_len(n)]
  keys <- canonical_key_order(keys)
  kind <- sample(1:3, n, TRUE)
  ints <- floor(rexp(n, 1e-4))
  strs <- sample(c(words$latin, words$cyrillic), n, TRUE)
  values <- cat_cols(col_pick(col_int(ints), kind == 1), col_pick(col_text(strs), kind == 2),
                     col_pick(col_float(ints / 7), kind == 3))
  entries <- cat_cols(col_text(keys), values)
  cbor <- c(head_bytes(5, n), entries$bytes)
  write_raw(cbor, "wide.cbor")
  json_values <- ifelse(kind == 1, json_int(ints), ifelse(kind == 2, json_str(strs), json_float(ints / 7)))
  write_text(paste0("{", paste(json_str(keys), json_values, sep = ":", collapse = ","), "}"), "wide.json")
  write_serialized(cbor, "wide.rser")
}

# Complete binary trees of maps {id, kids, name}, built a level at a time from
# the leaves up: node j of a level has nodes 2j-1 and 2j of the level below.
shape_nested <- function() {
  trees <- round(120 * scale)
  depth <- 12
  below <- NULL
  below_json <- NULL
  for (level in depth:0) {
    n <- trees * 2^level
    ids <- sample(65536:.Machine$integer.max, n, TRUE)
    labels <- rand_ids(n, 8)
    kids <- if (is.null(below)) col_const(as.raw(0x80), n) else
      col_array(below, rep(seq_len(n), each = 2), n)
    kids_json <- if (is.null(below_json)) rep("[]", n) else
      paste0("[", below_json[c(TRUE, FALSE)], ",", below_json[c(FALSE, TRUE)], "]")
    below <- col_map(list(id = col_int(ids), kids = kids, name = col_text(labels)))
    below_json <- json_object(list(id = json_int(ids), kids = kids_json, name = json_str(labels)))
  }
  cbor <- top_array(below)
  write_raw(cbor, "nested.cbor")
  write_text(json_array(below_json), "nested.json")
  write_serialized(cbor, "nested.rser")
}

shapes <- list(records = shape_records, numbers = shape_numbers, bytes = shape_bytes,
               wide = shape_wide, nested = shape_nested)
only <- Sys.getenv("BENCH_SHAPES")
if (nzchar(only)) shapes <- shapes[strsplit(only, ",")[[1]]]
for (name in names(shapes)) {
  set.seed(20240611)
  cat(name, "\n")
  t <- system.time(shapes[[name]]())
  cat(sprintf("  (%.1f s)\n", t[["elapsed"]]))
}
