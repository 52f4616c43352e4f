# Writes the two files that the vignette "Reading real archives" reads:
#
#   inst/extdata/repo-export.car   a repository export shaped like those of the
#     AT Protocol: a CAR v1 archive whose root is a signed commit (did, version,
#     data, rev, prev, sig), whose data link leads to a search tree of nodes
#     (`l`: left subtree link; `e`: entries with prefix length `p`, key suffix
#     bytes `k`, value link `v`, subtree link `t`), whose leaves are post, like
#     and follow records and one profile.
#   inst/extdata/repo-events.cbor  the last changes to that repository as a
#     stream of DAG-CBOR values, two per event (a header, then a body holding a
#     sequence number past 2^31 and a small CAR archive as a byte string).
#
# Everything is made up and seeded: the same bytes come out on every run. The
# signatures are random bytes, the people are random identifiers, and links to
# other people's posts and to images name blocks that are not in the archive,
# as in a real export. Every block is named by the version-1 CID of its bytes
# (sha2-256, DAG-CBOR codec). Needs the 'digest' package for SHA-256.
#
# Usage: Rscript tools/make-repo-export.R   (from the repository root)

here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "tests", "testthat", "helper-cbor-writer.R"))
source(file.path(here, "..", "tests", "testthat", "helper-repo-writer.R"))
RNGkind("Mersenne-Twister", "Inversion", "Rejection")
set.seed(20240301)

# ---- people, times and record keys -------------------------------------------

b32 <- c(letters, 2:7)
rand_did <- function() paste0("did:plc:", paste(sample(b32, 24, TRUE), collapse = ""))
rand_bytes <- function(n) as.raw(sample(0:255, n, TRUE))
did <- rand_did()
others <- unique(replicate(120, rand_did()))

# Record keys are timestamp identifiers: microseconds since 1970 (53 bits), then a
# 10-bit clock id, 5 bits a character in a base32 alphabet that sorts like the time.
sortable <- strsplit("234567abcdefghijklmnopqrstuvwxyz", "")[[1]]
clock <- sample(0:1023, 1)
tid <- function(micros) {
  digits <- c((micros %/% 32^(10:0)) %% 32, clock %/% 32, clock %% 32)
  paste(sortable[digits + 1], collapse = "")
}

start <- as.numeric(as.POSIXct("2024-03-01", tz = "UTC"))
n_days <- 61
# Whole milliseconds, sorted; more on weekends and during a week-long trip.
times_ms <- function(n) {
  day <- 0:(n_days - 1)
  weekday <- as.POSIXlt(as.POSIXct(start + day * 86400, origin = "1970-01-01", tz = "UTC"))$wday
  weight <- 1 + 0.9 * (weekday %in% c(0, 6)) + 1.6 * (day >= 23 & day <= 29)
  d <- sample(day, n, TRUE, prob = weight)
  sort((start + d * 86400) * 1000 + floor(runif(n, 6.5, 23.5) * 3600 * 1000))
}
iso <- function(ms) {
  paste0(format(as.POSIXct(ms %/% 1000, origin = "1970-01-01", tz = "UTC"), "%Y-%m-%dT%H:%M:%S"),
         sprintf(".%03dZ", as.integer(ms %% 1000)))
}
micros_of <- function(ms) ms * 1000 + sample(0:999, length(ms), TRUE)

# ---- record contents ---------------------------------------------------------------

words <- list(
  en = c("morning", "coffee", "river", "train", "weather", "walk", "friends", "today", "really",
         "great", "new", "release", "thinking", "about", "data", "graph", "city", "light"),
  de = c("heute", "Morgen", "Kaffee", "sch\u00f6n", "Wetter", "Zug", "Gr\u00fc\u00dfe", "Fluss",
         "Stadt", "wirklich", "neu"),
  fr = c("bonjour", "caf\u00e9", "tr\u00e8s", "aujourd'hui", "\u00e9t\u00e9", "rivi\u00e8re", "matin",
         "ville", "lumi\u00e8re", "nouveau"),
  es = c("hola", "ma\u00f1ana", "ni\u00f1o", "caf\u00e9", "monta\u00f1a", "r\u00edo", "ciudad",
         "nuevo", "hoy"),
  ru = c("\u043f\u0440\u0438\u0432\u0435\u0442", "\u0443\u0442\u0440\u043e", "\u043a\u043e\u0444\u0435",
         "\u0441\u0435\u0433\u043e\u0434\u043d\u044f", "\u0440\u0435\u043a\u0430",
         "\u043f\u043e\u0433\u043e\u0434\u0430", "\u043f\u043e\u0435\u0437\u0434",
         "\u0433\u043e\u0440\u043e\u0434", "\u043d\u043e\u0432\u044b\u0439"),
  uk = c("\u043f\u0440\u0438\u0432\u0456\u0442", "\u0440\u0430\u043d\u043e\u043a", "\u043a\u0430\u0432\u0430",
         "\u0441\u044c\u043e\u0433\u043e\u0434\u043d\u0456", "\u0440\u0456\u0447\u043a\u0430",
         "\u043f\u043e\u0433\u043e\u0434\u0430", "\u043c\u0456\u0441\u0442\u043e", "\u043d\u043e\u0432\u0438\u0439"),
  zh = c("\u4eca\u5929", "\u65e9\u4e0a", "\u5496\u5561", "\u6cb3\u6d41", "\u5c71\u8109", "\u5929\u6c14",
         "\u5f88\u597d", "\u670b\u53cb", "\u57ce\u5e02", "\u65b0"),
  ja = c("\u3053\u3093\u306b\u3061\u306f", "\u4eca\u65e5", "\u30b3\u30fc\u30d2\u30fc", "\u5929\u6c17",
         "\u96fb\u8eca", "\u685c", "\u6563\u6b69", "\u53cb\u9054", "\u65b0\u3057\u3044"),
  ko = c("\uc548\ub155\ud558\uc138\uc694", "\uc624\ub298", "\ucee4\ud53c", "\ub0a0\uc528", "\uc0b0\ucc45",
         "\uce5c\uad6c", "\ub3c4\uc2dc", "\uc0c8\ub85c\uc6b4"),
  ar = c("\u0645\u0631\u062d\u0628\u0627", "\u0635\u0628\u0627\u062d", "\u0642\u0647\u0648\u0629",
         "\u0627\u0644\u064a\u0648\u0645", "\u0646\u0647\u0631", "\u062c\u0628\u0644",
         "\u0627\u0644\u0637\u0642\u0633", "\u0645\u062f\u064a\u0646\u0629", "\u062c\u062f\u064a\u062f")
)
emoji <- c("\U0001f642", "\u2615", "\U0001f338", "\U0001f686", "\U0001f30d", "\U0001f389", "\u2728",
           "\U0001f525", "\U0001f44d", "\U0001f327")
lang_weight <- c(en = 30, de = 8, fr = 6, es = 6, ru = 8, uk = 5, zh = 6, ja = 8, ko = 4, ar = 6)

post_text <- function(lang) {
  if (runif(1) < 0.06) return(paste(sample(emoji, sample(1:4, 1), TRUE), collapse = ""))
  text <- paste(sample(words[[lang]], sample(3:12, 1), TRUE),
                collapse = if (lang %in% c("zh", "ja")) "" else " ")
  if (runif(1) < 0.35) text <- paste(text, paste(sample(emoji, sample(1:3, 1), TRUE), collapse = ""))
  text
}

# A reference to a file stored beside the repository (not in the archive):
# the raw-codec CID of its bytes, its type and its size.
blob <- function(mime, size) {
  list(`$type` = "blob", ref = link(block_cid(rand_bytes(64), codec = 0x55)), mimeType = mime,
       size = size)
}
post_uri <- function(who, rkey) paste0("at://", who, "/app.bsky.feed.post/", rkey)
# A post of someone else: its address and the CID of its (absent) block.
elsewhere <- function(ms) {
  list(uri = post_uri(sample(others, 1), tid(micros_of(ms))), cid = block_cid(rand_bytes(48)))
}

records <- list()      # key "collection/rkey" -> list(value, ms)
add_record <- function(collection, rkey, value, ms) {
  key <- paste0(collection, "/", rkey)
  stopifnot(is.null(records[[key]]))
  records[[key]] <<- list(value = value, ms = ms)
  invisible(key)
}

# The profile, made when the repository was.
add_record("app.bsky.actor.profile", "self", list(
  `$type` = "app.bsky.actor.profile", displayName = "Mira Nowak-Tanaka",
  description = paste("Fotos, Z\u00fcge und Kaffee \u00b7 \u043f\u043e\u0435\u0437\u0434\u0430",
                      "\u0438 \u043a\u043e\u0444\u0435 \u00b7 \u96fb\u8eca\u3068\u30b3\u30fc\u30d2\u30fc",
                      "\u00b7 \u0642\u0637\u0627\u0631\u0627\u062a \u2615"),
  avatar = blob("image/jpeg", 48213L), createdAt = iso(start * 1000)), start * 1000)

# Posts: some replies (to the author's own earlier posts or to other people's),
# some with images, a few long videos over 2 GiB, some with a link card that
# carries a small preview as a byte string.
n_posts <- 240
post_ms <- times_ms(n_posts)
video_posts <- sample(n_posts, 5)
own <- list()          # per post: uri, cid and the root of its thread
for (i in seq_len(n_posts)) {
  lang <- sample(names(lang_weight), 1, prob = lang_weight)
  rkey <- tid(micros_of(post_ms[[i]]))
  rec <- list(`$type` = "app.bsky.feed.post", text = post_text(lang), createdAt = iso(post_ms[[i]]))
  u <- runif(1)
  if (u > 0.08) rec$langs <- if (u < 0.2) list(lang, if (lang == "en") "de" else "en") else list(lang)
  root <- NULL
  if (i > 1 && runif(1) < 0.25) {
    parent <- if (runif(1) < 0.6) own[[sample(i - 1, 1)]] else elsewhere(post_ms[[i]] - 3.6e6)
    root <- if (is.null(parent$root)) parent[c("uri", "cid")] else parent$root
    rec$reply <- list(root = list(uri = root$uri, cid = link(root$cid)),
                      parent = list(uri = parent$uri, cid = link(parent$cid)))
  }
  e <- runif(1)
  if (i %in% video_posts) {
    rec$embed <- list(`$type` = "app.bsky.embed.video", alt = "",
                      video = blob("video/mp4", cbor_int(round(runif(1, 2.2e9, 4.2e9)))))
  } else if (e < 0.15) {
    rec$embed <- list(`$type` = "app.bsky.embed.images", images = lapply(seq_len(sample(1:3, 1)), function(k)
      list(alt = if (runif(1) < 0.5) "" else paste(sample(words$en, 3), collapse = " "),
           image = blob("image/jpeg", sample(40000:900000, 1)),
           aspectRatio = list(width = 4000L, height = sample(c(2250L, 3000L), 1)))))
  } else if (e < 0.22) {
    rec$embed <- list(`$type` = "app.bsky.embed.external", external = list(
      uri = sprintf("https://example.org/%s/%d", sample(words$en, 1), sample(100:999, 1)),
      title = paste(sample(words[[lang]], 3), collapse = " "), description = "",
      preview = rand_bytes(sample(24:96, 1))))
  }
  key <- add_record("app.bsky.feed.post", rkey, rec, post_ms[[i]])
  own[[i]] <- list(uri = post_uri(did, rkey), cid = block_cid(cbor(rec)), root = root)
}

# Likes, mostly of other people's posts; follows of other people.
like_ms <- times_ms(170)
for (ms in like_ms) {
  mine <- which(post_ms < ms)
  subject <- if (length(mine) && runif(1) < 0.25) own[[mine[sample.int(length(mine), 1)]]] else elsewhere(ms - 864e5)
  add_record("app.bsky.feed.like", tid(micros_of(ms)), list(
    `$type` = "app.bsky.feed.like", subject = list(uri = subject$uri, cid = link(subject$cid)),
    createdAt = iso(ms)), ms)
}
follow_ms <- times_ms(60)
for (k in seq_along(follow_ms)) {
  add_record("app.bsky.graph.follow", tid(micros_of(follow_ms[[k]])), list(
    `$type` = "app.bsky.graph.follow", subject = others[[k]], createdAt = iso(follow_ms[[k]])),
    follow_ms[[k]])
}

# ---- the search tree -----------------------------------------------------------------

# key_layer() and build_tree() are in tests/testthat/helper-repo-writer.R.

commit_of <- function(tree_cid, rev) {
  cbor(list(did = did, version = 3L, data = link(tree_cid), rev = rev, prev = NULL,
            sig = rand_bytes(64)))
}

keys <- names(records)[order(names(records), method = "radix")]
data <- lapply(keys, function(k) cbor(records[[k]]$value))
cids <- lapply(data, block_cid)
layers <- vapply(keys, key_layer, 0)
ms <- vapply(keys, function(k) records[[k]]$ms, 0)

# ---- the event stream: the last 40 records, one commit each ----------------------------

stream <- list()
seq_no <- 4617330000
since <- NULL
for (i in order(ms)[(length(ms) - 39):length(ms)]) {
  now <- ms <= ms[[i]]
  tree <- build_tree(keys[now], cids[now], data[now], layers[now])
  rev <- tid(micros_of(ms[[i]] + 2))
  commit <- commit_of(tree$cid, rev)
  commit_cid <- block_cid(commit)
  seq_no <- seq_no + round(runif(1, 1e4, 2e6))
  body <- list(seq = cbor_int(seq_no), repo = did, rev = rev, since = since,
               time = iso(ms[[i]] + 40), commit = link(commit_cid), rebase = FALSE, tooBig = FALSE,
               ops = list(list(action = "create", path = keys[[i]], cid = link(cids[[i]]))),
               blobs = list(),
               blocks = car_archive(list(commit_cid), list(commit_cid, cids[[i]]), list(commit, data[[i]])))
  stream[[length(stream) + 1]] <- c(cbor(list(op = 1L, t = "#commit")), cbor(body))
  since <- rev
}

# ---- the export: the repository after the last event ------------------------------------

export <- car_archive(list(commit_cid), c(list(commit_cid), lapply(tree$blocks, `[[`, "cid")),
                      c(list(commit), lapply(tree$blocks, `[[`, "data")))
stream <- unlist(stream)

dir.create(file.path("inst", "extdata"), recursive = TRUE, showWarnings = FALSE)
writeBin(export, file.path("inst", "extdata", "repo-export.car"))
writeBin(stream, file.path("inst", "extdata", "repo-events.cbor"))
cat(sprintf("wrote inst/extdata/repo-export.car (%d bytes, %d records, %d tree nodes) and",
            length(export), length(keys), length(tree$blocks) - length(keys)),
    sprintf("inst/extdata/repo-events.cbor (%d bytes, 40 events)\n", length(stream)))
