/* wofcompress: writes the "WofCompressedData" stream of a system-compressed
 * file.
 *
 *   wofcompress ALGORITHM INPUT OUTPUT
 *   wofcompress -d ALGORITHM SIZE INPUT OUTPUT
 *
 * ALGORITHM is the WOF file-provider algorithm: 0 XPRESS 4 KiB chunks, 1 LZX
 * 32 KiB, 2 XPRESS 8 KiB, 3 XPRESS 16 KiB. OUTPUT receives the chunk table
 * (one little-endian offset per chunk after the first, 4 bytes each, 8 when
 * the input is 4 GiB or more; offsets count from the end of the table) and
 * then the chunks. Each chunk is compressed on its own; a chunk that does not
 * shrink is stored as it is, which readers recognise by its stored length
 * being equal to its uncompressed length. Every compressed chunk is decoded
 * again with wimlib's decompressor and compared before it is written.
 *
 * With -d it does the reverse: INPUT is such a stream of a file of SIZE bytes
 * and OUTPUT receives the plaintext; make-volumes.sh uses it to check the
 * streams it wrote, as read back from the image.
 *
 * Build: gcc -O2 -Wall -o wofcompress wofcompress.c -lwim
 */
#include <wimlib.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void die(const char *what) {
  fprintf(stderr, "wofcompress: %s\n", what);
  exit(1);
}

static unsigned char *read_file(const char *path, size_t *size) {
  FILE *f = fopen(path, "rb");
  if (!f) die("cannot open input");
  size_t cap = 1 << 16, len = 0;
  unsigned char *buf = malloc(cap);
  if (!buf) die("out of memory");
  for (;;) {
    if (len == cap) {
      cap *= 2;
      buf = realloc(buf, cap);
      if (!buf) die("out of memory");
    }
    size_t n = fread(buf + len, 1, cap - len, f);
    if (n == 0) break;
    len += n;
  }
  if (ferror(f)) die("read error");
  fclose(f);
  *size = len;
  return buf;
}

static void put_le(unsigned char *p, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; i++) p[i] = (unsigned char)(v >> (8 * i));
}

static const size_t chunk_sizes[] = {4096, 32768, 8192, 16384};

static enum wimlib_compression_type type_of(int algorithm) {
  if (algorithm < 0 || algorithm > 3) die("algorithm must be 0..3");
  return algorithm == 1 ? WIMLIB_COMPRESSION_TYPE_LZX : WIMLIB_COMPRESSION_TYPE_XPRESS;
}

static void write_file(const char *path, const unsigned char *data, size_t size) {
  FILE *f = fopen(path, "wb");
  if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) die("cannot write output");
}

static uint64_t get_le(const unsigned char *p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; i++) v |= (uint64_t)p[i] << (8 * i);
  return v;
}

/* The reader's view of a stream: chunk k spans [start, end) after the table;
 * a chunk whose stored length equals its size is stored raw. */
static int decompress_stream(int algorithm, size_t size, const char *in_path,
                             const char *out_path) {
  size_t chunk = chunk_sizes[algorithm];
  size_t stored_size;
  unsigned char *in = read_file(in_path, &stored_size);
  size_t count = (size + chunk - 1) / chunk;
  size_t entry = (size >> 32) ? 8 : 4;
  size_t table = count ? (count - 1) * entry : 0;
  if (table > stored_size) die("chunk table larger than the stream");
  struct wimlib_decompressor *d = NULL;
  if (wimlib_create_decompressor(type_of(algorithm), chunk, &d) != 0)
    die("cannot create decompressor");
  unsigned char *out = malloc(size + 1);
  if (!out) die("out of memory");
  for (size_t k = 0; k < count; k++) {
    size_t start = table + (k ? get_le(in + (k - 1) * entry, entry) : 0);
    size_t end = k + 1 < count ? table + get_le(in + k * entry, entry) : stored_size;
    size_t u = size - k * chunk < chunk ? size - k * chunk : chunk;
    if (end < start || end > stored_size || end - start > u) die("bad chunk bounds");
    if (end - start == u)
      memcpy(out + k * chunk, in + start, u);
    else if (wimlib_decompress(in + start, end - start, out + k * chunk, u, d) != 0)
      die("chunk does not decompress");
  }
  wimlib_free_decompressor(d);
  write_file(out_path, out, size);
  free(in);
  free(out);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 6 && strcmp(argv[1], "-d") == 0) {
    int algorithm = atoi(argv[2]);
    type_of(algorithm);
    return decompress_stream(algorithm, (size_t)strtoull(argv[3], NULL, 10), argv[4], argv[5]);
  }
  if (argc != 4) die("usage: wofcompress ALGORITHM INPUT OUTPUT | -d ALGORITHM SIZE INPUT OUTPUT");
  int algorithm = atoi(argv[1]);
  enum wimlib_compression_type type = type_of(algorithm);
  size_t chunk = chunk_sizes[algorithm];

  size_t size;
  unsigned char *in = read_file(argv[2], &size);
  size_t count = (size + chunk - 1) / chunk;
  size_t entry = (size >> 32) ? 8 : 4;
  size_t table = count ? (count - 1) * entry : 0;

  struct wimlib_compressor *c = NULL;
  struct wimlib_decompressor *d = NULL;
  if (wimlib_create_compressor(type, chunk, 0, &c) != 0) die("cannot create compressor");
  if (wimlib_create_decompressor(type, chunk, &d) != 0) die("cannot create decompressor");

  unsigned char *out = malloc(table + size + 1);
  unsigned char *tmp = malloc(chunk);
  unsigned char *check = malloc(chunk);
  if (!out || !tmp || !check) die("out of memory");
  size_t pos = table;
  for (size_t k = 0; k < count; k++) {
    size_t u = size - k * chunk < chunk ? size - k * chunk : chunk;
    const unsigned char *src = in + k * chunk;
    /* room for at most u - 1 bytes: anything that does not shrink is 0 */
    size_t n = u > 1 ? wimlib_compress(src, u, tmp, u - 1, c) : 0;
    if (n == 0) {
      memcpy(out + pos, src, u);
      pos += u;
    } else {
      if (wimlib_decompress(tmp, n, check, u, d) != 0 || memcmp(check, src, u) != 0)
        die("chunk does not decode back to its input");
      memcpy(out + pos, tmp, n);
      pos += n;
    }
    if (k + 1 < count) put_le(out + k * entry, pos - table, entry);
  }
  wimlib_free_compressor(c);
  wimlib_free_decompressor(d);

  write_file(argv[3], out, pos);
  free(in);
  free(out);
  free(tmp);
  free(check);
  return 0;
}
