#include "cipher/md5.h"

#include <botan/hash.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "cipher_test_support.h"

namespace {

// Feeds `message` in pieces of at most `piece` bytes.
Md5Digest digest_of(const Bytes& message, size_t piece = 0xFFFF) {
  Md5Context ctx;
  md5_init(ctx);
  for (size_t at = 0; at < message.size(); at += piece) {
    const size_t n = std::min(piece, message.size() - at);
    md5_update(ctx, message.data() + at, static_cast<uint16_t>(n));
  }
  Md5Digest digest{};
  md5_final(digest.data(), ctx);
  return digest;
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes message_of(const VectorLine& line) {
  const auto& f = line.fields;
  if (f.size() >= 2 && f[1] == "text") {
    const size_t start = line.text.find("text") + 4;
    return start < line.text.size() ? text_bytes(line.text.substr(start + 1)) : Bytes{};
  }
  if (f.size() == 4 && f[1] == "repeat") {
    return Bytes(std::stoul(f[3]), parse_hex(f[2]).at(0));
  }
  if (f.size() == 3 && f[1] == "seq") {
    Bytes message(std::stoul(f[2]));
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
    return message;
  }
  throw std::runtime_error("bad line: " + line.text);
}

TEST(Md5KnownAnswer, Table) {
  for (const VectorLine& line : read_vectors("md5.vec")) {
    SCOPED_TRACE(line.where);
    const Bytes message = message_of(line);
    const std::string& expected = line.fields[0];
    EXPECT_EQ(hex_of(digest_of(message)), hex(parse_hex(expected), 16)) << message.size() << " bytes";
    if (message.size() <= 1000) {
      EXPECT_EQ(hex_of(digest_of(message, 1)), hex(parse_hex(expected), 16)) << "byte by byte";
      EXPECT_EQ(hex_of(digest_of(message, 63)), hex(parse_hex(expected), 16)) << "63 at a time";
    }
  }
}

TEST(Md5, PiecesGiveTheDigestOfTheirConcatenation) {
  uint32_t seed = 180;
  const Bytes message = random_bytes(seed, 180);
  Md5Context ctx;
  md5_init(ctx);
  md5_update(ctx, message.data(), 30);
  md5_update(ctx, message.data() + 30, 50);
  md5_update(ctx, message.data() + 80, 0);
  md5_update(ctx, message.data() + 80, 100);
  Md5Digest pieces{};
  md5_final(pieces.data(), ctx);
  EXPECT_EQ(hex_of(pieces), hex_of(digest_of(message)));
}

TEST(Md5, ForkedContextsDigestExactlyWhatEachAbsorbed) {
  const Bytes prefix = text_bytes("a common prefix, longer than one block of sixty-four bytes....");
  const Bytes left = text_bytes("left");
  const Bytes right = text_bytes("and the right-hand continuation");
  Md5Context source;
  md5_init(source);
  md5_update(source, prefix.data(), static_cast<uint16_t>(prefix.size()));
  Md5Context fork = source;
  md5_update(source, left.data(), static_cast<uint16_t>(left.size()));
  md5_update(fork, right.data(), static_cast<uint16_t>(right.size()));
  Md5Digest from_source{}, from_fork{};
  md5_final(from_fork.data(), fork);
  md5_final(from_source.data(), source);

  Bytes prefix_left = prefix, prefix_right = prefix;
  prefix_left.insert(prefix_left.end(), left.begin(), left.end());
  prefix_right.insert(prefix_right.end(), right.begin(), right.end());
  EXPECT_EQ(hex_of(from_source), hex_of(digest_of(prefix_left)));
  EXPECT_EQ(hex_of(from_fork), hex_of(digest_of(prefix_right)));
}

TEST(Md5, InitStartsAFreshDigestAfterFinal) {
  const Bytes first = text_bytes("something else first");
  const Bytes abc = text_bytes("abc");
  Md5Context ctx;
  md5_init(ctx);
  md5_update(ctx, first.data(), static_cast<uint16_t>(first.size()));
  Md5Digest digest{};
  md5_final(digest.data(), ctx);
  md5_init(ctx);
  md5_update(ctx, abc.data(), 3);
  md5_final(digest.data(), ctx);
  EXPECT_EQ(hex_of(digest), hex(parse_hex("900150983cd24fb0d6963f7d28e17f72"), 16));
}

TEST(Md5CrossCheck, RandomMessagesAndPiecesAgreeWithBotan) {
  uint32_t seed = 0x3D5;
  auto peer = Botan::HashFunction::create_or_throw("MD5");
  for (size_t length = 0; length < 300; length += 1 + length / 8) {
    const Bytes message = random_bytes(seed, length);
    const auto expected = peer->process(message.data(), message.size());
    ASSERT_EQ(expected.size(), 16u);
    Md5Context ctx;
    md5_init(ctx);
    size_t at = 0;
    while (at < message.size()) {
      const size_t n = std::min<size_t>(random_bytes(seed, 1)[0] % 80, message.size() - at);
      md5_update(ctx, message.data() + at, static_cast<uint16_t>(n));
      at += n;
    }
    Md5Digest digest{};
    md5_final(digest.data(), ctx);
    EXPECT_EQ(hex_of(digest), hex(Bytes(expected.begin(), expected.end()), 16)) << length << " bytes";
  }
}

}  // namespace
