// Linear interpolation to the engine's rate: whole (resample_linear in audio.h), or
// while the decoder delivers the input (StreamingResampler), with the same results.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "base/report.h"
#include "base/sample_rate.h"
#include "base/saturate.h"

// Room for `n` samples in all, none of it touched yet.
void reserve_samples(std::vector<float>& samples, size_t n);

// "Audio is too long": the output would pass `max_samples`.
Report too_long(size_t max_samples);

struct Interpolation {
    size_t k;
    float frac;
};

inline Interpolation position(size_t i, double ratio) {
    const double x = static_cast<double>(i) * ratio;
    const size_t k = saturating_size(x);
    return {k, static_cast<float>(x - static_cast<double>(k))};
}

inline float interpolate(float a, float b, float frac) {
    return a * (1.0f - frac) + b * frac;
}

// Linear interpolation to 16 kHz over a stream whose length is known only at its end.
// Output i needs input samples k and k+1 (k = floor(i x ratio)), so it is computed as
// soon as k+1 has arrived, and only the few inputs still ahead of the next k are kept.
// The result equals resample_linear on the whole input: the same formulas, and the end
// (its length and held last sample) is settled once the input count is final.
//
// Resampling while decoding keeps an hour of 44.1 kHz audio from ever existing at its
// own rate in memory: filling fresh memory is most of the cost of a long file.
//
// The output never holds more than `max_samples`: an append that would take it past that
// fails before anything is stored, and the output grows only as far as the input so far
// implies. Where each input sample makes many outputs (a header claiming a rate of a few
// Hz), that would still be gigabytes before the input proves the whole too long, so with
// `hold` the input is kept at its own rate and resampled at the end, once its length is
// known to fit.
class StreamingResampler {
  public:
    StreamingResampler(uint32_t sample_rate, size_t reserve, size_t max_samples, bool hold)
        : sample_rate_(sample_rate),
          ratio_(sample_rate / static_cast<double>(kEngineSampleRate)),
          passthrough_(sample_rate == kEngineSampleRate),
          hold_(hold && !passthrough_),
          max_samples_(max_samples) {
        reserve_samples(out_, std::min(reserve, max_samples));
    }

    // Room for `count` more input samples, which the caller writes and then hands over
    // with `take(count)`. Fails, storing nothing, where they would take the output past
    // the limit.
    Result<float*> room(size_t count) {
        // The output's length if the input ended after them; no output is made beyond it.
        const size_t length =
            passthrough_ ? out_.size() + count : resampled_length(seen_ + count, sample_rate_);
        if (length > max_samples_) {
            exceeded_ = true;
            return too_long(max_samples_);
        }
        // Held input is resampled only at the end, which reserves the output then.
        if (!hold_) grow_to(length);
        // Written straight where they stay: the result itself when the rate is already
        // right, otherwise behind the inputs still needed.
        return passthrough_ ? extended(out_, count) : extended(pending_, count);
    }

    void take(size_t count) {
        if (passthrough_) return;
        seen_ += count;
        if (hold_) return;
        resample_ready();
        // Inputs before the next output's k are no longer needed.
        const size_t next_k = position(out_.size(), ratio_).k;
        const size_t drop = std::min(next_k - base_, pending_.size());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(drop));
        base_ += drop;
    }

    bool exceeded() const { return exceeded_; }

    std::vector<float> finish() && {
        if (passthrough_) return std::move(out_);
        const size_t length = resampled_length(seen_, sample_rate_);
        if (hold_) reserve_samples(out_, length);
        // The division may round below a product that was still inside the input.
        if (out_.size() > length) out_.resize(length);
        while (out_.size() < length) {
            const Interpolation at = position(out_.size(), ratio_);
            if (at.k + 1 < seen_) {
                out_.push_back(interpolate(input(at.k), input(at.k + 1), at.frac));
            } else {
                out_.push_back(at.k < seen_ ? input(at.k) : 0.0f);
            }
        }
        return std::move(out_);
    }

  private:
    // Leaves the elements a resize adds as they are: the input buffer is always written
    // right after it grows, and clearing it first would be one more pass over every
    // input sample.
    template <class T>
    struct Uncleared : std::allocator<T> {
        template <class U>
        struct rebind {
            using other = Uncleared<U>;
        };
        template <class U>
        void construct(U* p) noexcept {
            ::new (static_cast<void*>(p)) U;
        }
        template <class U, class... Args>
        void construct(U* p, Args&&... args) {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    };

    template <class Vector>
    static float* extended(Vector& v, size_t count) {
        const size_t at = v.size();
        v.resize(at + count);
        return v.data() + at;
    }

    float input(size_t k) const { return pending_[k - base_]; }

    // Every output whose two inputs have arrived, in one pass. Output i needs input
    // floor(i x ratio) + 1, so it is ready exactly while i x ratio < seen - 1; the
    // products only grow with i, so the ready outputs end at the first that is not.
    void resample_ready() {
        if (seen_ < 2) return;
        const size_t begin = out_.size();
        const double last = static_cast<double>(seen_ - 1);
        const auto product = [&](size_t i) { return static_cast<double>(i) * ratio_; };
        size_t end = std::max(begin, saturating_size(std::ceil(last / ratio_)));
        while (end > begin && product(end - 1) >= last) --end;
        while (product(end) < last) ++end;
        if (end == begin) return;
        out_.resize(end);
        float* out = out_.data();
        for (size_t i = begin; i < end; ++i) {
            // position() inline: the same operations in the same order.
            const double x = product(i);
            const auto k = static_cast<size_t>(x);
            const auto frac = static_cast<float>(x - static_cast<double>(k));
            out[i] = interpolate(input(k), input(k + 1), frac);
        }
    }

    // Room for `length` samples, doubling so that appends stay amortised, never past the
    // limit (which `length` is within).
    void grow_to(size_t length) {
        if (length > out_.capacity()) {
            reserve_samples(out_, std::min(std::max(length, 2 * out_.capacity()), max_samples_));
        }
    }

    uint32_t sample_rate_;
    double ratio_;
    bool passthrough_;
    bool hold_;
    size_t max_samples_;
    bool exceeded_ = false;
    std::vector<float> out_;
    std::vector<float, Uncleared<float>> pending_;  // inputs base_ .. seen_-1
    size_t base_ = 0;
    size_t seen_ = 0;
};
