#include "record/record_channel.h"

#include <errno.h>
#include <sched.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <new>

#include "base/crash.h"
#include "base/report.h"

namespace record_channel_detail {

struct BlockNode {
    std::atomic<BlockNode*> next{nullptr};
    std::size_t size = 0;

    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

void free_node(BlockNode* node) {
    node->~BlockNode();
    ::operator delete(node);
}

// An intrusive multi-producer single-consumer queue (Vyukov's): a push is one exchange
// and one store, so senders never wait for each other or for the receiver. The
// semaphore counts wake-ups: one per pushed block and one per departing sender.
struct ChannelState {
    std::atomic<BlockNode*> head;  // producers push here
    BlockNode* tail;               // the consumer pops here
    BlockNode stub;
    std::atomic<std::size_t> queued{0};  // pushed completely, not yet popped
    std::atomic<std::size_t> senders{0};
    std::atomic<bool> receiver_alive{true};
    sem_t wakeups;

    ChannelState() : head(&stub), tail(&stub) {
        if (::sem_init(&wakeups, 0, 0) != 0) panic("sem_init failed: " + system_error_text(errno));
    }

    ~ChannelState() {
        while (BlockNode* node = pop()) free_node(node);
        ::sem_destroy(&wakeups);
    }

    void push(BlockNode* node) {
        node->next.store(nullptr, std::memory_order_relaxed);
        BlockNode* prev = head.exchange(node, std::memory_order_acq_rel);
        prev->next.store(node, std::memory_order_release);
    }

    // Null when empty, or when a producer is between its exchange and its store.
    BlockNode* pop() {
        BlockNode* first = tail;
        BlockNode* next = first->next.load(std::memory_order_acquire);
        if (first == &stub) {
            if (!next) return nullptr;
            tail = next;
            first = next;
            next = next->next.load(std::memory_order_acquire);
        }
        if (next) {
            tail = next;
            return first;
        }
        if (first != head.load(std::memory_order_acquire)) return nullptr;
        push(&stub);
        next = first->next.load(std::memory_order_acquire);
        if (!next) return nullptr;
        tail = next;
        return first;
    }
};

}  // namespace record_channel_detail

using record_channel_detail::BlockNode;
using record_channel_detail::ChannelState;

PcmBlock PcmBlock::copy_of(const void* bytes, std::size_t size) {
    void* memory = ::operator new(sizeof(BlockNode) + size);
    auto* node = new (memory) BlockNode;
    node->size = size;
    if (size) std::memcpy(node->data(), bytes, size);
    return PcmBlock(node);
}

PcmBlock& PcmBlock::operator=(PcmBlock&& other) noexcept {
    if (this != &other) {
        if (node_) record_channel_detail::free_node(node_);
        node_ = std::exchange(other.node_, nullptr);
    }
    return *this;
}

PcmBlock::~PcmBlock() {
    if (node_) record_channel_detail::free_node(node_);
}

std::span<const std::uint8_t> PcmBlock::bytes() const {
    if (!node_) return {};
    return {node_->data(), node_->size};
}

PcmSender::PcmSender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {
    state_->senders.fetch_add(1);
}

PcmSender::PcmSender(const PcmSender& other) : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1);
}

PcmSender::~PcmSender() {
    if (!state_) return;
    state_->senders.fetch_sub(1);
    ::sem_post(&state_->wakeups);  // a waiting receiver may now see the channel closed
}

bool PcmSender::send(PcmBlock block) const {
    if (!state_->receiver_alive.load()) return false;
    state_->push(std::exchange(block.node_, nullptr));
    state_->queued.fetch_add(1);
    ::sem_post(&state_->wakeups);
    return true;
}

PcmReceiver::PcmReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

PcmReceiver::~PcmReceiver() {
    if (state_) state_->receiver_alive.store(false);
}

std::optional<PcmBlock> PcmReceiver::pop() {
    if (state_->queued.load() == 0) return std::nullopt;
    // A counted block is linked, but possibly behind one whose producer is still
    // between its two steps; that producer finishes within instructions.
    BlockNode* node;
    while (!(node = state_->pop())) ::sched_yield();
    state_->queued.fetch_sub(1);
    return PcmBlock(node);
}

std::optional<PcmBlock> PcmReceiver::try_receive() {
    return pop();
}

ReceiveStatus PcmReceiver::receive(std::chrono::milliseconds timeout, PcmBlock& block) {
    timespec deadline;
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    auto ns = deadline.tv_nsec + std::chrono::nanoseconds(timeout).count();
    deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    for (;;) {
        if (auto next = pop()) {
            block = std::move(*next);
            return ReceiveStatus::Received;
        }
        if (state_->senders.load() == 0) return ReceiveStatus::Disconnected;
        if (::sem_clockwait(&state_->wakeups, CLOCK_MONOTONIC, &deadline) != 0) {
            if (errno == EINTR) continue;
            // Timed out, but a block may have arrived just at the deadline.
            if (auto next = pop()) {
                block = std::move(*next);
                return ReceiveStatus::Received;
            }
            return ReceiveStatus::TimedOut;
        }
    }
}

PcmChannel make_pcm_channel() {
    auto state = std::make_shared<ChannelState>();
    return PcmChannel{PcmSender(state), PcmReceiver(state)};
}
