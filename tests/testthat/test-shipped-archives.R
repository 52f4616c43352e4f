# The files in inst/extdata, written by tools/make-sample-archive.R and
# tools/make-repo-export.R, must be what the help pages and the vignette say.

extdata <- function(name) system.file("extdata", name, package = "libquarn")

# The block sections of a CAR v1 file whose CIDs are all 36 bytes long.
car_sections <- function(bytes) {
  pos <- 1
  uvarint_here <- function() {
    n <- 0
    scale <- 1
    repeat {
      b <- as.integer(bytes[[pos]])
      pos <<- pos + 1
      n <- n + (b %% 128) * scale
      if (b < 128) return(n)
      scale <- scale * 128
    }
  }
  header_length <- uvarint_here()
  pos <- pos + header_length
  sections <- list()
  while (pos <= length(bytes)) {
    section_length <- uvarint_here()
    section <- bytes[pos - 1 + seq_len(section_length)]
    pos <- pos + section_length
    sections[[length(sections) + 1]] <- list(cid = section[1:36], data = section[-(1:36)])
  }
  sections
}

test_that("every shipped block is named by the sha2-256 CID of its bytes, DAG-CBOR unless raw", {
  skip_if_not_installed("digest")
  for (name in c("sample.car", "repo-export.car")) {
    bytes <- read_bytes(extdata(name))
    sections <- car_sections(bytes)
    expected <- lapply(sections, function(s) {
      block_cid(s$data, codec = if (identical(s$data, charToRaw("cccc"))) 0x55 else 0x71)
    })
    expect_identical(lapply(sections, `[[`, "cid"), expected, info = name)
    expect_setequal(vapply(expected, cid_text, ""), names(decode_car(bytes)$blocks))
  }
})

test_that("the repository export is a signed commit over a search tree of every record", {
  car <- decode_car(read_bytes(extdata("repo-export.car")))
  commit <- car$blocks[[car$header$roots]]
  expect_identical(names(commit), c("data", "did", "prev", "rev", "sig", "version"))
  expect_null(commit$prev)
  expect_length(commit$sig, 64)

  keys <- character()
  values <- character()
  nodes <- character()
  walk <- function(cid) {
    nodes <<- c(nodes, cid)
    node <- car$blocks[[cid]]
    if (!is.null(node$l)) walk(node$l)
    key <- raw(0)
    for (e in node$e) {
      key <- c(key[seq_len(e$p)], e$k)
      keys <<- c(keys, rawToChar(key))
      values <<- c(values, e$v)
      if (!is.null(e$t)) walk(e$t)
    }
  }
  walk(commit$data)
  expect_identical(keys, unique(sort(keys, method = "radix")))
  expect_setequal(c(car$header$roots, nodes, values), names(car$blocks))
  expect_length(car$blocks, 1 + length(nodes) + length(values))
  expect_identical(c(table(sub("/.*", "", keys))),
                   c(app.bsky.actor.profile = 1L, app.bsky.feed.like = 170L,
                     app.bsky.feed.post = 240L, app.bsky.graph.follow = 60L))

  posts <- car$blocks[values[startsWith(keys, "app.bsky.feed.post/")]]
  video_sizes <- unlist(lapply(posts, function(p) p$embed$video$size))
  expect_length(video_sizes, 5)
  expect_true(is.double(video_sizes) && all(video_sizes > 2^31))
  languages <- unlist(lapply(posts, `[[`, "langs"))
  expect_true(all(c("en", "ru", "uk", "zh", "ja", "ko", "ar") %in% languages))
})

test_that("the event stream is header and body pairs whose blocks are small archives", {
  bytes <- read_bytes(extdata("repo-events.cbor"))
  values <- decode_dag_cbor_multi(bytes)
  expect_identical(attr(values, "bytes_consumed"), length(bytes))
  expect_length(values, 80)
  headers <- values[c(TRUE, FALSE)]
  bodies <- values[c(FALSE, TRUE)]
  expect_true(all(vapply(headers, identical, NA, list(op = 1L, t = "#commit"))))
  seqs <- vapply(bodies, `[[`, 0, "seq")
  expect_true(all(seqs > 2^31) && !is.unsorted(seqs, strictly = TRUE))

  # The last event's commit is the export's root, and its record is in the export.
  last <- decode_car(bodies[[40]]$blocks)
  export <- decode_car(read_bytes(extdata("repo-export.car")))
  expect_identical(last$header$roots, export$header$roots)
  expect_identical(by_cid(last$blocks), by_cid(export$blocks[names(last$blocks)]))
  expect_identical(bodies[[40]]$ops[[1]]$cid, setdiff(names(last$blocks), last$header$roots))
})
