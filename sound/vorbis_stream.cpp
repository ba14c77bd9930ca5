/*
 * Decodes an in-memory Ogg Vorbis stream into two 16-bit PCM blocks that are filled in turn, each
 * starting with a sound head (data offset, data size, wave format). `create` makes and opens the
 * decoder and deletes it if opening fails. `open` checks the headers, doubles the decoder memory
 * until the stream opens, checks channels and rate, and allocates the blocks.
 */
#include "sound/vorbis_stream.h"

#include "foundation/log.h"
#include "sound/ogg_headers.h"

// Only the declarations are included, without file I/O or the push-data API; decoding reads from
// memory.
#define STB_VORBIS_HEADER_ONLY 1
#define STB_VORBIS_NO_STDIO 1
#define STB_VORBIS_NO_PUSHDATA_API 1
#include <stb/stb_vorbis.h>

#include <cstring>

namespace tallow {

namespace {

// 256 KiB to start, then doubled on each try: 512 KiB, 1 MiB, and so on up to `max_decoder_bytes`.
constexpr u32 first_decoder_bytes = 256u << 10;

} // namespace

VorbisPingPongDecoder::VorbisPingPongDecoder(Allocator &parent, Allocator &buffers, bool looping)
    : _decoder_allocator("vorbis_decoder", parent), _buffers(buffers), _looping(looping)
{
}

VorbisPingPongDecoder *VorbisPingPongDecoder::create(Allocator &parent, Allocator &buffers, const SoundData &data,
                                                     f32 block_seconds, bool looping, const char *label)
{
    // The object comes from `buffers` and goes back to it.
    auto *decoder = make_new<VorbisPingPongDecoder>(buffers, parent, buffers, looping);
    if (!decoder)
        return nullptr;
    if (!decoder->open(data, block_seconds, label)) {
        delete_with_allocator(buffers, decoder);
        return nullptr;
    }
    return decoder;
}

bool VorbisPingPongDecoder::open(const SoundData &data, f32 block_seconds, const char *label)
{
    // stb_vorbis takes the length as an int, so sizes of 2^31 bytes or more are refused before
    // that cast.
    if (data.size_bytes >= 0x80000000u) {
        log_message("sound", "%s: Vorbis data of %u bytes is too large to stream", label, data.size_bytes);
        return false;
    }
    const char *reason = nullptr;
    if (!check_vorbis_headers(data.data, data.size_bytes, &reason)) {
        log_message("sound", "%s: Vorbis data is broken (%s); not played", label, reason);
        return false;
    }
    // The decoder keeps its tables at the front of one block and its per-call scratch at
    // the back; grow the block until the stream's tables fit.
    for (u32 size = first_decoder_bytes; size <= max_decoder_bytes; size *= 2) {
        _decoder_memory = _decoder_allocator.allocate(size, 16);
        if (!_decoder_memory) {
            log_message("sound", "%s: no memory for a Vorbis decoder (%u bytes)", label, size);
            return false;
        }
        stb_vorbis_alloc alloc{static_cast<char *>(_decoder_memory), int(size)};
        int error = 0;
        _vorbis = stb_vorbis_open_memory(data.data, int(data.size_bytes), &error, &alloc);
        if (_vorbis)
            break;
        _decoder_allocator.deallocate(_decoder_memory);
        _decoder_memory = nullptr;
        // Only running out of the given memory is worth a larger try. Any other error comes from
        // the data.
        if (error != VORBIS_outofmem) {
            log_message("sound", "%s: Vorbis data does not open (error %d); not played", label, error);
            return false;
        }
    }
    if (!_vorbis) {
        log_message("sound", "%s: a Vorbis stream needs more than %u bytes of decoder memory; not played", label,
                    max_decoder_bytes);
        return false;
    }
    stb_vorbis_info info = stb_vorbis_get_info(_vorbis);
    // These bounds keep the u16 casts and byte counts below in range.
    if (info.channels < 1 || info.channels > 8 || info.sample_rate < 8000 || info.sample_rate > 192000) {
        log_message("sound", "%s: a Vorbis stream of %d channels at %u Hz is not played", label, info.channels,
                    info.sample_rate);
        return false;
    }
    _format.format_tag = audio::wave_format_pcm;
    _format.channels = u16(info.channels);
    _format.samples_per_second = info.sample_rate;
    // For example, 2 channels at 44100 Hz gives 176400 bytes per second and 4-byte frames.
    _format.average_bytes_per_second = 2 * u32(info.channels) * info.sample_rate;
    _format.block_align = u16(2 * info.channels);
    _format.bits_per_sample = 16;
    _format.extra_size = 0;
    // Falls back to 0.1 s outside (0, 10]. With 0.1 s at 44100 Hz, a block holds 4410 frames.
    f32 seconds = block_seconds > 0 && block_seconds <= 10.0f ? block_seconds : 0.1f;
    _samples_per_block = u32(f32(info.sample_rate) * seconds);
    // A tiny product truncates to 0, for example 8000 Hz × 0.0001 s = 0.8.
    if (_samples_per_block == 0)
        _samples_per_block = 1;
    // Sample bytes plus the head: with 2 channels and 4410 frames, 17640 bytes plus the head.
    u64 bytes = u64(2) * u32(info.channels) * _samples_per_block + sound_head_size_bytes;
    for (u8 *&block : _blocks) {
        block = static_cast<u8 *>(_buffers.allocate(bytes, 4));
        if (!block) {
            log_message("sound", "%s: no memory for the blocks of a Vorbis stream", label);
            return false;
        }
        memset(block, 0, sound_head_size_bytes);
    }
    return true;
}

VorbisPingPongDecoder::~VorbisPingPongDecoder()
{
    for (u8 *block : _blocks)
        _buffers.deallocate(block);
    if (_vorbis)
        stb_vorbis_close(_vorbis);
    _decoder_allocator.deallocate(_decoder_memory);
}

const u8 *VorbisPingPongDecoder::fill()
{
    u8 *block = _blocks[_next];
    // The block returned by the last call is left intact while this one is written.
    _next ^= 1;
    u32 offset = sound_head_size_bytes;
    memcpy(block, &offset, 4);
    audio::write_wave_format(_format, block + sound_format_offset);
    short *samples = reinterpret_cast<short *>(block + sound_head_size_bytes);
    int channels = _format.channels;
    int wanted = int(_samples_per_block) * channels;
    // The count passed is the total number of shorts, and the result is frames per channel, so the
    // size below multiplies by channels.
    int got = stb_vorbis_get_samples_short_interleaved(_vorbis, channels, samples, wanted);
    // A looping stream rewinds once when it reaches the end, so no empty block falls between
    // passes.
    if (got == 0 && _looping) {
        stb_vorbis_seek_start(_vorbis);
        got = stb_vorbis_get_samples_short_interleaved(_vorbis, channels, samples, wanted);
    }
    if (got <= 0)
        return nullptr;
    u32 size = u32(got) * u32(channels) * 2;
    memcpy(block + 4, &size, 4);
    return block;
}

} // namespace tallow
