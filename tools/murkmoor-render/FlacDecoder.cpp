/*
 * Decodes a mono or stereo FLAC file to float samples and refuses damaged or truncated data.
 * libFLAC calls back into the object: receiveInfo takes the header, receive stores one decoded
 * frame in pending, and receiveError notes the first error. The constructor reads the header and
 * the first frame, so a file without usable audio fails before any read. After that, read copies
 * from pending and decodes a new frame when it runs empty; once the promised length has been
 * delivered it checks the MD5 signature.
 */
#include "FlacDecoder.h"

#include "Options.h"

#include <cmath>

namespace murkmoor::render
{
    namespace
    {
        // The three callbacks are plain functions for the C library; self is the pointer given to
        // FLAC__stream_decoder_init_file and leads back to the object.
        FLAC__StreamDecoderWriteStatus onWrite (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                const FLAC__int32* const buffer[], void* self)
        {
            // The cast below is valid only while both types are the same size, so a platform where
            // they differ fails to compile.
            static_assert (sizeof (FLAC__int32) == sizeof (int));
            static_cast<FlacDecoder*> (self)->receive (reinterpret_cast<const int* const*> (buffer),
                                                       (int) frame->header.blocksize, (int) frame->header.bits_per_sample);
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }

        void onMetadata (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* self)
        {
            if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO)
                return;
            const auto& info = metadata->data.stream_info;
            static_cast<FlacDecoder*> (self)->receiveInfo ((double) info.sample_rate, (int) info.channels,
                                                           (int) info.bits_per_sample, (juce::int64) info.total_samples);
        }

        void onError (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* self)
        {
            const char* what = "a decoder error";
            if (status == FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC)
                what = "lost sync (damaged data)";
            else if (status == FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER)
                what = "a damaged frame header";
            else if (status == FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH)
                what = "a frame whose checksum does not match";
            else if (status == FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM)
                what = "an encoding this decoder cannot parse";
            else if (status == FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA)
                what = "damaged metadata";
            static_cast<FlacDecoder*> (self)->receiveError (what);
        }
    }

    FlacDecoder::FlacDecoder (const juce::File& fileToRead) : file (fileToRead)
    {
        decoder = FLAC__stream_decoder_new();
        if (decoder == nullptr)
            fail ("cannot start the FLAC decoder");

        // Has to come before the init call, and a seek would switch the checking off again.
        FLAC__stream_decoder_set_md5_checking (decoder, true);
        if (FLAC__stream_decoder_init_file (decoder, file.getFullPathName().toRawUTF8(), onWrite, onMetadata, onError, this)
            != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            fail ("cannot be opened by the FLAC decoder");

        // Errors during the header are only recorded by the callback, so they are checked here
        // along with the return value. The sample rate must be above zero because timeText divides
        // by it.
        if (! FLAC__stream_decoder_process_until_end_of_metadata (decoder) || error.isNotEmpty() || sampleRate <= 0.0)
            fail ("not a valid FLAC file (damaged header" + (error.isNotEmpty() ? ": " + error : juce::String()) + ")");

        if (numChannels > 2)
            fail ("has " + juce::String (numChannels) + " channels; MURKMOOR renders mono or stereo files");

        pending.assign ((size_t) numChannels, {});

        // Leaves the first frame in pending for the first read. It comes before the length check
        // so that a file without any frames gets the more fitting message.
        if (! decodeNextFrame())
            fail (length > 0 ? "holds no audio data: its header promises " + timeText (length) + " but no frame follows (truncated?)"
                             : juce::String ("holds no audio data"));
        // FLAC writes 0 for an unknown length, and read needs the length to know when the stream
        // is complete.
        if (length <= 0)
            fail ("its header does not give its length (a streamed FLAC); re-encode it with flac to render it");
    }

    FlacDecoder::~FlacDecoder()
    {
        if (decoder != nullptr)
            FLAC__stream_decoder_delete (decoder); // also finishes it
    }

    void FlacDecoder::fail (const juce::String& reason) const
    {
        throw Failure { file.getFullPathName() + ": " + reason, runtimeFailure };
    }

    juce::String FlacDecoder::timeText (juce::int64 sample) const
    {
        return juce::String ((double) sample / sampleRate, 2) + " s";
    }

    void FlacDecoder::receiveInfo (double rate, int channels, int bits, juce::int64 totalSamples)
    {
        sampleRate = rate;
        numChannels = channels;
        bitsPerSample = bits;
        length = totalSamples;
    }

    void FlacDecoder::receiveError (const char* what)
    {
        // Keeps the first error, since later ones often follow from it. Nothing is thrown here:
        // the callback runs inside libFLAC, and decodeNextFrame or read fails once the library has
        // returned. Before the header is known there is no rate to work out a time with.
        if (error.isEmpty())
            error = juce::String::fromUTF8 (what) + " at " + (sampleRate > 0.0 ? timeText (decoded) : juce::String ("the start"));
    }

    void FlacDecoder::receive (const int* const* channels, int frameSamples, int frameBits)
    {
        // libFLAC hands over right-aligned integers of the frame's own width; a power
        // of two scales them exactly.
        const float scale = 1.0f / (float) (1LL << (juce::jlimit (1, 32, frameBits) - 1));
        for (int c = 0; c < numChannels; ++c)
        {
            // Overwrites the previous frame, so a new one may be decoded only when pendingCount is
            // 0; read sees to that.
            auto& out = pending[(size_t) c];
            out.resize ((size_t) frameSamples);
            for (int i = 0; i < frameSamples; ++i)
                out[(size_t) i] = (float) channels[c][i] * scale;
        }
        pendingStart = 0;
        pendingCount = frameSamples;
        decoded += frameSamples;
    }

    bool FlacDecoder::atEndOfFile() const
    {
        // A frame cut short by the end of the file reads as lost sync there.
        FLAC__uint64 position = 0;
        return FLAC__stream_decoder_get_state (decoder) == FLAC__STREAM_DECODER_END_OF_STREAM
            || (FLAC__stream_decoder_get_decode_position (decoder, &position) && (juce::int64) position >= file.getSize());
    }

    bool FlacDecoder::decodeNextFrame()
    {
        const auto before = decoded;
        // One call to the library may handle something other than an audio frame, so this repeats
        // until the decoded count grows or the stream ends.
        while (decoded == before)
        {
            const bool ok = FLAC__stream_decoder_process_single (decoder);
            // Tested before the general error, so a file that was cut short is reported as such
            // and not as damaged data.
            if (error.isNotEmpty() && atEndOfFile())
                fail ("damaged: the audio breaks off at " + timeText (decoded) + " of the " + timeText (length)
                      + " its header promises (truncated?)");
            if (error.isNotEmpty())
                fail ("damaged: FLAC decoder found " + error);
            if (! ok)
                fail ("damaged: the FLAC decoder stopped ("
                      + juce::String (FLAC__stream_decoder_get_resolved_state_string (decoder)) + ") at " + timeText (decoded));
            // False means the stream ended without another frame; whether that is an error is left
            // to the caller.
            if (FLAC__stream_decoder_get_state (decoder) == FLAC__STREAM_DECODER_END_OF_STREAM)
                return decoded != before;
        }
        return true;
    }

    void FlacDecoder::read (float* const* destination, int numSamples)
    {
        int done = 0;
        while (done < numSamples)
        {
            // The caller is owed numSamples in full, so running out of frames is a failure and not
            // a short read.
            if (pendingCount == 0 && ! decodeNextFrame())
                fail ("damaged: the audio ends at " + timeText (decoded) + " of the " + timeText (length)
                      + " its header promises (truncated?)");

            // Requests and frames need not line up: with 100 samples pending and 256 wanted, 100
            // are copied, a frame is decoded and the other 156 come from that.
            const int n = juce::jmin (numSamples - done, pendingCount);
            for (int c = 0; c < numChannels; ++c)
                std::copy_n (pending[(size_t) c].data() + pendingStart, n, destination[c] + done);
            pendingStart += n;
            pendingCount -= n;
            done += n;
        }

        delivered += numSamples;
        // The flag makes the closing check run once, as the decoder is finished there and cannot
        // decode afterwards.
        if (delivered >= length && ! finished)
        {
            finished = true;
            // The whole stream has been decoded: its MD5 signature can be checked now.
            FLAC__stream_decoder_process_until_end_of_stream (decoder);
            if (error.isNotEmpty())
                fail ("damaged: FLAC decoder found " + error);
            // With MD5 checking on, finish returns false when the signature of the decoded samples
            // differs from the one in the header.
            if (! FLAC__stream_decoder_finish (decoder))
                fail ("damaged: the decoded audio does not match the file's MD5 signature");
        }
    }
}
