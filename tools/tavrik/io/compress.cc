// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/io/compress.h"

#include <zstd.h>

namespace tavrik::io {

// Drives zlib and libzstd a piece at a time. For reading, the caller runs start(), then feed(),
// then read() until it answers More, and feeds again. Each decoder keeps the library's last
// answer, which why() turns into words. Writing goes the other way: put() appends gzip bytes to
// the caller's string.
std::string inflate_bound_text(uint64_t stored)
{
	return std::to_string(inflate_bound(stored)) + " bytes (1 GiB, or " + std::to_string(kInflateRatio) +
	       " times the file's " + std::to_string(stored) + " bytes when that is more)";
}

// ---- zlib ---------------------------------------------------------------------

Inflater::~Inflater()
{
	if (open_)
		inflateEnd(&z_);
}

bool Inflater::start()
{
	last_ = Z_OK;
	// inflateReset() leaves next_in and avail_in alone, so the next gzip member goes on from the
	// bytes already fed.
	if (open_)
		return inflateReset(&z_) == Z_OK;
	open_ = inflateInit2(&z_, bits_) == Z_OK;
	return open_;
}

void Inflater::feed(const void *p, size_t n)
{
	z_.next_in = static_cast<Bytef *>(const_cast<void *>(p));
	z_.avail_in = static_cast<uInt>(n);
}

Decompressor::Step Inflater::read(void *out, size_t cap, size_t &made)
{
	z_.next_out = static_cast<Bytef *>(out);
	z_.avail_out = static_cast<uInt>(cap);
	last_ = inflate(&z_, Z_NO_FLUSH);
	made = cap - z_.avail_out;
	switch (last_) {
	case Z_STREAM_END:
		return Step::End;
	case Z_OK:
		// Output made as the input ran out may not be all there is, so that is Again; More waits
		// for a call that makes nothing.
		return made == 0 && z_.avail_in == 0 ? Step::More : Step::Again;
	case Z_BUF_ERROR: // no progress was possible: it needs input
		return Step::More;
	// Z_NEED_DICT lands here too, as no dictionary is supplied.
	default:
		return Step::Damaged;
	}
}

const char *Inflater::why() const { return z_.msg ? z_.msg : zError(last_); }

Deflater::~Deflater()
{
	if (open_)
		deflateEnd(&z_);
}

bool Deflater::start(int level)
{
	// Adding 16 to the window bits asks for a gzip wrapper instead of zlib's.
	open_ = deflateInit2(&z_, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
	return open_;
}

void Deflater::put(std::string_view in, std::string &out, bool finish)
{
	z_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
	z_.avail_in = static_cast<uInt>(in.size());
	char chunk[1 << 16];
	int r;
	// When finishing, Z_OK means output still waits for room and Z_STREAM_END ends the loop;
	// otherwise a full chunk hints at more.
	do {
		z_.next_out = reinterpret_cast<Bytef *>(chunk);
		z_.avail_out = sizeof(chunk);
		r = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
		out.append(chunk, sizeof(chunk) - z_.avail_out);
	} while (finish ? r == Z_OK : z_.avail_out == 0);
}

// ---- zstd ---------------------------------------------------------------------

ZstdDecoder::~ZstdDecoder() { ZSTD_freeDCtx(dctx_); }

bool ZstdDecoder::start()
{
	last_ = 1;
	// A session-only reset keeps the window limit set below.
	if (dctx_)
		return !ZSTD_isError(ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only));
	dctx_ = ZSTD_createDCtx();
	if (!dctx_ || ZSTD_isError(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, window_log_max_))) {
		ZSTD_freeDCtx(dctx_);
		// Back to null, so that a later start() creates a context instead of resetting a
		// half-configured one.
		dctx_ = nullptr;
		return false;
	}
	return true;
}

void ZstdDecoder::feed(const void *p, size_t n)
{
	in_ = static_cast<const unsigned char *>(p);
	size_ = n;
	pos_ = 0;
}

Decompressor::Step ZstdDecoder::read(void *out, size_t cap, size_t &made)
{
	ZSTD_inBuffer in{in_, size_, pos_};
	ZSTD_outBuffer o{out, cap, 0};
	last_ = ZSTD_decompressStream(dctx_, &o, &in);
	const bool progress = o.pos > 0 || in.pos > pos_;
	pos_ = in.pos;
	made = ZSTD_isError(last_) ? 0 : o.pos;
	if (ZSTD_isError(last_))
		return Step::Damaged;
	// Every byte taken and room to spare, or nothing moved: at the end of
	// a frame the data ended where it says, else more is needed.
	if ((pos_ == size_ && o.pos < cap) || !progress)
		return last_ == 0 ? Step::End : Step::More;
	// Either `out` is full or input is left; after a frame's end, the next call goes on into the
	// following frame.
	return Step::Again;
}

const char *ZstdDecoder::why() const { return ZSTD_isError(last_) ? ZSTD_getErrorName(last_) : "the data ends early"; }

} // namespace tavrik::io
