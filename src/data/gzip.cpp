/*
 * Inflates a whole gzip buffer in memory through one zlib stream, doubling the output when it is
 * full and joining consecutive members.
 */
#include "data/gzip.h"

#include <zlib.h>

namespace qv::data {

Result<std::string> Gunzip(std::string_view in) {
  z_stream z{};
  // 15 is the largest window size; adding 16 makes zlib accept a gzip wrapper only.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Fail("gzip: init");
  std::string out(in.size() * 4 + 1024, '\0');
  size_t have = 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = static_cast<uInt>(out.size() - have);
    rc = inflate(&z, Z_NO_FLUSH);
    have = out.size() - z.avail_out;
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // The reset keeps next_in and avail_in, so decoding goes on right at the next member's
      // header.
      inflateReset(&z);  // another member follows
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_out == 0) continue;  // only out of room
    if (rc != Z_OK) break;
    if (z.avail_in == 0 && z.avail_out != 0) {  // input ended inside the stream
      rc = Z_DATA_ERROR;
      break;
    }
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: bad stream");
  out.resize(have);
  return out;
}

}  // namespace qv::data
