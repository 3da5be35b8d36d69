// The recording channel: an unbounded first-in-first-out queue of PcmBlocks from the
// audio library's device thread (any number of senders) to the encoder thread (one
// receiver). Sending allocates nothing beyond the block and never locks or waits, so
// the device thread is never held up; the receiver waits for a block with a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace record_channel_detail {
struct BlockNode;
struct ChannelState;
}  // namespace record_channel_detail

struct PcmChannel;

// One device period of mono 16 kHz audio as signed 16-bit little-endian samples, in a
// single allocation that doubles as the channel's queue node. May be empty.
class PcmBlock {
  public:
    PcmBlock() = default;
    static PcmBlock copy_of(const void* bytes, std::size_t size);

    PcmBlock(PcmBlock&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    PcmBlock& operator=(PcmBlock&& other) noexcept;
    ~PcmBlock();

    std::span<const std::uint8_t> bytes() const;

  private:
    friend class PcmSender;
    friend class PcmReceiver;
    explicit PcmBlock(record_channel_detail::BlockNode* node) : node_(node) {}
    record_channel_detail::BlockNode* node_ = nullptr;
};

class PcmSender {
  public:
    PcmSender(const PcmSender& other);
    PcmSender(PcmSender&& other) noexcept = default;
    PcmSender& operator=(const PcmSender&) = delete;
    PcmSender& operator=(PcmSender&&) = delete;
    ~PcmSender();

    // Queues the block; false (the block dropped) once the receiver is gone.
    bool send(PcmBlock block) const;

  private:
    friend PcmChannel make_pcm_channel();
    explicit PcmSender(std::shared_ptr<record_channel_detail::ChannelState> state);
    std::shared_ptr<record_channel_detail::ChannelState> state_;
};

enum class ReceiveStatus { Received, TimedOut, Disconnected };

class PcmReceiver {
  public:
    PcmReceiver(PcmReceiver&& other) noexcept = default;
    PcmReceiver& operator=(PcmReceiver&&) = delete;
    ~PcmReceiver();

    // Waits at most `timeout` for the next block. Disconnected: no block is left and
    // every sender is gone.
    ReceiveStatus receive(std::chrono::milliseconds timeout, PcmBlock& block);
    // The next block if one is already queued.
    std::optional<PcmBlock> try_receive();

  private:
    friend PcmChannel make_pcm_channel();
    explicit PcmReceiver(std::shared_ptr<record_channel_detail::ChannelState> state);
    std::optional<PcmBlock> pop();
    std::shared_ptr<record_channel_detail::ChannelState> state_;
};

struct PcmChannel {
    PcmSender sender;
    PcmReceiver receiver;
};

PcmChannel make_pcm_channel();
