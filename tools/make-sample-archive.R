# Writes inst/extdata/sample.car: a small CAR v1 archive of linked DAG-CBOR records
# (a profile, two posts and an index) and one raw block, each named by the
# version-1 CID of its bytes (sha2-256; codec 0x71 for DAG-CBOR, 0x55 for raw),
# with a root listed twice. The raw block holds the four bytes "cccc", which
# decode_car reads as DAG-CBOR like every other block (the text "ccc").
# Needs the 'digest' package for SHA-256.
#
# Usage: Rscript tools/make-sample-archive.R   (from the repository root)

here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "..", "tests", "testthat", "helper-cbor-writer.R"))

attachment <- charToRaw("cccc")
profile <- cbor(list(name = "Ada", bio = "Mathematician \u2014 \u03b1\u03bd\u03ac\u03bb\u03c5\u03c3\u03b7",
                     langs = list("en", "el")))
post1 <- cbor(list(text = "Hello, IPLD!", author = link(block_cid(profile)), likes = 42L,
                   score = 4.5, tags = list("intro"),
                   attachment = link(block_cid(attachment, codec = 0x55))))
post2 <- cbor(list(text = "\u3053\u3093\u306b\u3061\u306f", author = link(block_cid(profile)),
                   reply = link(block_cid(post1)), likes = cbor_int(3e9), sig = as.raw(0:15)))
index <- cbor(list(posts = list(link(block_cid(post1)), link(block_cid(post2))), count = 2L))

blocks <- list(index, post1, post2, profile, attachment)
cids <- lapply(blocks, block_cid)
cids[[5]] <- block_cid(attachment, codec = 0x55)
# Four roots, the index twice (with three, the file would begin with bytes that
# the `file` utility takes for a DOS program, and R CMD check would object).
car <- car_archive(roots = list(cids[[1]], cids[[3]], cids[[2]], cids[[1]]), cids = cids,
                   blocks = blocks)

dir.create(file.path("inst", "extdata"), recursive = TRUE, showWarnings = FALSE)
writeBin(car, file.path("inst", "extdata", "sample.car"))
cat("wrote inst/extdata/sample.car,", length(car), "bytes\n")
