// SPDX-License-Identifier: GPL-2.0
//
// Compressed data, through zlib and libzstd: the one place that drives
// them.  A decompressor is fed its input in pieces and read a piece at a
// time (a gzip file as it is read; a compressed Perfetto packet held in
// memory); the deflater writes a gzip stream (a live run's recording).
#ifndef TAVRIK_TOOLS_IO_COMPRESS_H
#define TAVRIK_TOOLS_IO_COMPRESS_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace tavrik::io {

// How far compressed input may inflate: at most 1 GiB, or 256 times the
// bytes it is stored in when that is more.  A file that inflates past it
// is a bomb (deflate alone reaches some 1032 times, zstd far more), and
// its reading stops there, so that time stays linear in the file: a gzip
// or zstd file's text, and a Perfetto trace's compressed packets, each
// count against the bound of the file they come from.
constexpr uint64_t kInflateFloor = uint64_t(1) << 30;
constexpr uint64_t kInflateRatio = 256;
constexpr uint64_t inflate_bound(uint64_t stored)
{
	if (stored <= kInflateFloor / kInflateRatio)
		return kInflateFloor;
	return stored > UINT64_MAX / kInflateRatio ? UINT64_MAX : stored * kInflateRatio;
}
// The bound said for people: "N bytes (1 GiB, or 256 times the file's M bytes
// when that is more)".
std::string inflate_bound_text(uint64_t stored);

class Decompressor {
public:
	virtual ~Decompressor() = default;
	// A new stream (the first, or again): false when the library cannot
	// start one.  What was fed and not taken yet stays.
	virtual bool start() = 0;
	// The compressed bytes that follow; they stay the caller's, and must
	// stay where they are until they are taken (left() is 0).
	virtual void feed(const void *p, size_t n) = 0;
	virtual size_t left() const = 0;
	virtual const unsigned char *next() const = 0; // the first byte not taken

	// What read() did besides handing out `made` bytes (which come
	// first, whatever it says): Again, call it again; More, every byte
	// fed was taken and more input is needed (without it, the stream
	// ends early); End, the stream ended where the data says; Damaged,
	// the data is corrupt (why()).
	enum class Step { Again, More, End, Damaged };
	virtual Step read(void *out, size_t cap, size_t &made) = 0;
	virtual const char *why() const = 0;
};

// zlib's inflate: gzip alone (its members one after another, each a
// stream of its own), or zlib and gzip told apart by their header.
class Inflater final : public Decompressor {
public:
	enum class Header { Gzip, ZlibOrGzip };
	explicit Inflater(Header h) : bits_(h == Header::Gzip ? 16 + MAX_WBITS : 32 + MAX_WBITS) {}
	~Inflater() override;
	Inflater(const Inflater &) = delete;
	Inflater &operator=(const Inflater &) = delete;
	bool start() override;
	void feed(const void *p, size_t n) override;
	size_t left() const override { return z_.avail_in; }
	const unsigned char *next() const override { return z_.next_in; }
	Step read(void *out, size_t cap, size_t &made) override;
	const char *why() const override;

private:
	const int bits_;
	z_stream z_{};
	bool open_ = false;
	int last_ = Z_OK;
};

// zstd frames, one after another, with the decoder's window bounded (its
// memory): a frame that asks for more is damaged.
class ZstdDecoder final : public Decompressor {
public:
	explicit ZstdDecoder(int window_log_max) : window_log_max_(window_log_max) {}
	~ZstdDecoder() override;
	ZstdDecoder(const ZstdDecoder &) = delete;
	ZstdDecoder &operator=(const ZstdDecoder &) = delete;
	bool start() override;
	void feed(const void *p, size_t n) override;
	size_t left() const override { return size_ - pos_; }
	const unsigned char *next() const override { return in_ + pos_; }
	Step read(void *out, size_t cap, size_t &made) override;
	const char *why() const override;

private:
	const int window_log_max_;
	ZSTD_DCtx *dctx_ = nullptr;
	const unsigned char *in_ = nullptr;
	size_t size_ = 0, pos_ = 0;
	size_t last_ = 1; // the decoder's last answer: 0 at the end of a frame
};

// A gzip stream written as its text comes.
class Deflater {
public:
	Deflater() = default;
	~Deflater();
	Deflater(const Deflater &) = delete;
	Deflater &operator=(const Deflater &) = delete;
	// Level 1 to 9; false when zlib cannot start.
	bool start(int level);
	// Compresses `in` onto the end of `out`; `finish` ends the stream.
	void put(std::string_view in, std::string &out, bool finish = false);

private:
	z_stream z_{};
	bool open_ = false;
};

} // namespace tavrik::io

#endif // TAVRIK_TOOLS_IO_COMPRESS_H
