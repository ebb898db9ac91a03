// EventQueue: each recording thread's staging and the drain that numbers it into segments,
// spare segments prepared on the pool, batches from the head, the deliveryDueLocked() rule,
// and the memory window (records let go of and read back in place).
#include "events/EventQueue.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "events/EventRecord.hpp"
#include "platform/Runtime.hpp"
#include "platform/SpinLock.hpp"
#include "platform/ThreadExit.hpp"

namespace nimbrel {
namespace {

// A segment is sealed at this size, so that growing it never copies more than this under the
// lock (a recording must not stall behind a large reallocation).
constexpr std::size_t kSegmentBytes = 64 * 1024;
constexpr std::size_t kFirstSegmentBytes = 1024;
// No record is shorter (an empty name): a segment never holds more than one per this many
// bytes.
constexpr std::size_t kSmallestRecord = EventRecord::kFixedSize;
// A recording thread stages its events in chunks of this size; a drain leaves it this many
// empty ones to fill.
constexpr std::size_t kChunkBytes = 16 * 1024;
constexpr std::size_t kSpareChunks = 4;

std::atomic<std::uint64_t> nextQueueId{1};

// Where a recording stands among other threads': how many drains had begun when it was made,
// then when it read the clock.
struct Mark {
    std::uint64_t epoch;
    std::int64_t at;
    auto operator<=>(const Mark&) const = default;
};

}  // namespace

// Events staged by one recording thread: records back to back, each one's mark, the
// first-launch flag keys that go with some of them (by position, in order) and the position of
// the latest one that asked for a delivery.
struct EventQueue::Staged {
    static constexpr std::size_t kNone = SIZE_MAX;
    std::string records;
    std::vector<Mark> marks;
    std::vector<std::pair<std::size_t, std::string>> flags;
    std::size_t asked = kNone;
    std::size_t uncounted = 0;  // how many of its events counted_ does not have yet
    bool empty() const noexcept { return marks.empty(); }
    void clear() noexcept {
        records.clear();
        marks.clear();
        flags.clear();
        asked = kNone;
        uncounted = 0;
    }
};

// One recording thread's chunks: the one it appends to, the full ones, and empty ones a drain
// gave back (their memory already mapped, so that a recording seldom meets a page fault).
struct EventQueue::Staging {
    SpinLock lock;  // its thread's recordings and a drain's taking
    Staged open;
    std::vector<Staged> full;
    std::vector<Staged> empty;
    std::thread::id owner;
    std::atomic<bool> ended{false};  // its thread ended: removed once drained
    // Taken by a drain that began before they were recorded: the next drain's first. Only
    // under the queue's lock.
    Staged carried;
};

std::string_view EventQueue::Segment::record(std::size_t i) const noexcept {
    std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(group.records).substr(begin, ends[i] - begin);
}

std::shared_ptr<EventQueue> EventQueue::create(std::size_t windowBytes) {
    return std::shared_ptr<EventQueue>(new EventQueue(windowBytes));
}

EventQueue::EventQueue(std::size_t windowBytes)
    : id_(nextQueueId.fetch_add(1)),
      windowBytes_(windowBytes),
      shared_(std::make_shared<Staging>()) {
    stagings_.push_back(shared_);
}

EventQueue::~EventQueue() = default;

void EventQueue::startAt(std::uint64_t head, std::uint64_t end) {
    std::lock_guard<AdaptiveMutex> guard(mutex_);
    head_ = head;
    headSeen_ = head;
    end_ = end;
    counted_ = end;
    target_ = head;  // nothing is sent until a trigger
}

namespace {

// A stored group as a sealed, written segment. Its records were checked as the row was read
// (EventJournal::checkRow), so their sizes are taken as they stand.
EventQueue::SegmentPtr storedSegment(EventJournal::Group group) {
    auto segment = std::make_shared<EventQueue::Segment>();
    segment->firstSeq = group.firstSeq;
    std::size_t end = 0;
    segment->ends.reserve(group.count);
    for (std::uint32_t i = 0; i < group.count; ++i) {
        end += EventRecord::sizeAt(group.records.data() + end);
        segment->ends.push_back(static_cast<std::uint32_t>(end));
    }
    segment->group = std::move(group);
    segment->sealed = true;
    segment->written = true;
    return segment;
}

// Only the place of a stored run: its numbers and its size.
EventQueue::SegmentPtr place(std::uint64_t firstSeq, std::uint32_t count, std::size_t bytes) {
    auto segment = std::make_shared<EventQueue::Segment>();
    segment->firstSeq = firstSeq;
    segment->group.firstSeq = firstSeq;
    segment->group.count = count;
    segment->bytes = bytes;
    segment->sealed = true;
    segment->written = true;
    segment->resident = false;
    return segment;
}

std::size_t sizeOf(const EventQueue::Segment& segment) {
    return segment.resident ? segment.group.records.size() : segment.bytes;
}

// What a segment's events take of the window, in memory or read back: their records and ends.
std::size_t footprintOf(const EventQueue::Segment& segment) {
    return sizeOf(segment) + std::size_t{segment.group.count} * sizeof(std::uint32_t);
}

}  // namespace

void EventQueue::restoreSpansLocked(const std::vector<EventJournal::Span>& spans) {
    mutex_.assertHeld();
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->firstSeq + it->count > head_) {
            segments_.push_front(place(it->firstSeq, it->count, it->bytes));
        }
    }
}

std::size_t EventQueue::evictLocked() {
    mutex_.assertHeld();
    if (!bounded_ || pins_ > 0) {
        return 0;
    }
    std::size_t evicted = 0;
    std::size_t offset = 0;
    for (SegmentPtr& segment : segments_) {
        const std::size_t footprint = footprintOf(*segment);
        // A batch under way keeps its own pointer to the segment, so it is replaced, never
        // changed.
        if (offset >= windowBytes_ && segment->firstSeq >= head_ + kBatchSize &&
            segment->resident && segment->written) {
            const std::size_t size = sizeOf(*segment);
            segment = place(segment->firstSeq, segment->group.count, size);
            evicted += size;
        }
        offset += footprint;
    }
    return evicted;
}

std::optional<EventQueue::Range> EventQueue::missingLocked(bool all) const {
    mutex_.assertHeld();
    std::size_t offset = 0;
    auto it = segments_.begin();
    for (; it != segments_.end(); ++it) {
        if (!all && offset >= windowBytes_ / 2 && !nextBatchReachesLocked((*it)->firstSeq)) {
            return std::nullopt;
        }
        if (!(*it)->resident) {
            break;
        }
        offset += footprintOf(**it);
    }
    if (it == segments_.end()) {
        return std::nullopt;
    }
    // This place and the ones after it, up to the window's end.
    Range range{(*it)->firstSeq, (*it)->endSeq()};
    offset += footprintOf(**it);
    for (++it; it != segments_.end() && !(*it)->resident && (all || offset < windowBytes_); ++it) {
        range.to = (*it)->endSeq();
        offset += footprintOf(**it);
    }
    return range;
}

std::size_t EventQueue::nextBatchSizeLocked() const noexcept {
    mutex_.assertHeld();
    const bool backlog = behind_ && end_ - head_ >= 2 * kBatchSize;
    return backlog ? kBacklogBatchSize : kBatchSize;
}

bool EventQueue::nextBatchReachesLocked(std::uint64_t seq) const noexcept {
    mutex_.assertHeld();
    return seq < head_ + nextBatchSizeLocked();
}

bool EventQueue::missingInLocked(Range range) const noexcept {
    mutex_.assertHeld();
    return std::any_of(segments_.begin(), segments_.end(), [&](const SegmentPtr& s) {
        return !s->resident && s->firstSeq < range.to && s->endSeq() > range.from;
    });
}

void EventQueue::fillLocked(Range range, std::vector<EventJournal::Group> groups) {
    mutex_.assertHeld();
    auto first = std::find_if(segments_.begin(), segments_.end(), [&](const SegmentPtr& s) {
        return !s->resident && s->firstSeq >= range.from;
    });
    auto last = first;
    while (last != segments_.end() && !(*last)->resident && (*last)->firstSeq < range.to) {
        ++last;
    }
    if (first == last) {
        return;  // forgotten or read back meanwhile
    }
    const std::uint64_t from = (*first)->firstSeq;
    const std::uint64_t to = (*(last - 1))->endSeq();
    std::vector<SegmentPtr> read;
    for (EventJournal::Group& group : groups) {
        if (group.firstSeq >= from && group.firstSeq + group.count <= to &&
            group.firstSeq + group.count > head_) {
            read.push_back(storedSegment(std::move(group)));
        }
    }
    auto at = segments_.erase(first, last);
    segments_.insert(at, read.begin(), read.end());
}

void EventQueue::restoreLocked(std::vector<EventJournal::Group> groups) {
    mutex_.assertHeld();
    std::deque<SegmentPtr> loaded;
    for (EventJournal::Group& group : groups) {
        loaded.push_back(storedSegment(std::move(group)));
    }
    // Older than anything recorded meanwhile; what was discarded meanwhile stays out.
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
        if ((*it)->endSeq() > head_) {
            segments_.push_front(std::move(*it));
        }
    }
}

bool EventQueue::stage(std::string_view record, std::chrono::system_clock::time_point recordedAt,
                       std::string* flagKey, StageNote* note) {
    const std::size_t size = record.size();
    Staging& staging = stagingHere();
    std::lock_guard<SpinLock> guard(staging.lock);
    if (closed_.load(std::memory_order_relaxed)) {
        return false;
    }
    // Room first: nothing may fail once the record is half in.
    if (staging.open.records.size() + size > staging.open.records.capacity() ||
        staging.open.marks.size() == staging.open.marks.capacity()) {
        if (!staging.open.empty()) {
            counted_.fetch_add(staging.open.uncounted, std::memory_order_relaxed);
            staging.open.uncounted = 0;
            if (staging.full.size() == staging.full.capacity()) {
                staging.full.reserve(std::max<std::size_t>(4, 2 * staging.full.capacity()));
            }
            staging.full.push_back(std::move(staging.open));
        }
        if (note) {
            note->newChunk = true;
        }
        if (staging.empty.empty()) {
            staging.open = Staged{};
            staging.open.records.reserve(std::max(kChunkBytes, size));
            staging.open.marks.reserve(kChunkBytes / kSmallestRecord);
        } else {
            staging.open = std::move(staging.empty.back());
            staging.empty.pop_back();
        }
    }
    Staged& staged = staging.open;
    if (flagKey) {
        staged.flags.reserve(staged.flags.size() + 1);  // the first launch's one event
    }
    // Acquire: a drain that began after this recording (and that will carry it) cleared, before
    // it began, what the caller reads next (whether a delivery runs).
    staged.marks.push_back(
        Mark{epoch_.load(std::memory_order_acquire), recordedAt.time_since_epoch().count()});
    staged.records.append(record);
    if (flagKey) {
        staged.flags.emplace_back(staged.marks.size() - 1, std::move(*flagKey));
    }
    ++staged.uncounted;
    // How many wait, as this thread sees them. Below a full batch the count must be exact, so
    // that the recording that fills the batch asks: this thread's events are then counted at
    // once (a write that other recordings read, made only while few events wait).
    const std::uint64_t head = headSeen_.load(std::memory_order_relaxed);
    std::uint64_t waiting = counted_.load(std::memory_order_relaxed) + staged.uncounted;
    if (waiting < head + kBatchSize) {
        waiting =
            counted_.fetch_add(staged.uncounted, std::memory_order_relaxed) + staged.uncounted;
        staged.uncounted = 0;
    }
    // Marked with the record, before the caller reads whether a delivery runs: a delivery
    // that is ending drains after it says it no longer runs.
    if (waiting >= head + kBatchSize) {
        staged.asked = staged.marks.size() - 1;
        if (note) {
            note->leftFullBatch = true;
        }
    }
    return true;
}

bool EventQueue::askedLocked() noexcept {
    mutex_.assertHeld();
    // Only what is queued can be asked for: a staged number beyond it is asked again once
    // drained (its recording marked it before it looked for a running delivery).
    target_ = std::max(target_, std::min(askedEnd_, end_));
    return head_ < target_;
}

bool EventQueue::deliveryDueLocked() noexcept {
    mutex_.assertHeld();
    const bool asked = askedLocked();
    return head_ < end_ && (asked || end_ - head_ >= kBatchSize);
}

EventQueue::Staging& EventQueue::stagingHere() {
    struct Cache {
        std::uint64_t tracker = 0;
        Staging* staging = nullptr;
        bool ended = false;
    };
    static thread_local Cache cache;
    if (cache.tracker == id_) {
        return *cache.staging;
    }
    if (cache.ended) {
        return *shared_;  // this thread's own buffers are being given up
    }
    // When the thread ends, its buffers are marked so that a drain removes them once empty;
    // what the thread records afterwards (from its last destructors) goes to the shared one.
    struct Ends {
        std::vector<std::weak_ptr<Staging>> mine;
        ~Ends() {
            cache.ended = true;
            cache.tracker = 0;
            for (auto& weak : mine) {
                if (auto staging = weak.lock()) {
                    staging->ended = true;
                }
            }
        }
    };
    // Made once per thread and freed when it ends (platform/ThreadExit.hpp: a thread-local
    // destructor is not safe on every platform).
    static thread_local Ends* ends = nullptr;
    if (!ends) {
        ends = new Ends;
        atThreadExit([](void* mine) { delete static_cast<Ends*>(mine); }, ends);
    }
    const auto self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(stagingsMutex_);
    Staging* found = nullptr;
    for (const auto& staging : stagings_) {
        if (staging->owner == self && !staging->ended) {
            found = staging.get();
            break;
        }
    }
    if (!found) {
        auto staging = std::make_shared<Staging>();
        staging->owner = self;
        stagings_.push_back(staging);
        std::erase_if(ends->mine, [](const auto& weak) { return weak.expired(); });
        ends->mine.push_back(staging);
        found = staging.get();
    }
    cache = Cache{id_, found, false};
    return *found;
}

void EventQueue::drainLocked() noexcept {
    mutex_.assertHeld();
    // What is recorded from now on waits for the next drain: a recording that another
    // thread's recording, numbered here, came after is never numbered before it.
    const std::uint64_t before = epoch_.fetch_add(1);
    try {
        drainBeforeLocked(before);
    } catch (...) {
        // Out of memory: what was taken and not queued is lost. Recording and delivery go on.
    }
}

bool EventQueue::hasUndrainedLocked() const {
    mutex_.assertHeld();
    std::lock_guard<std::mutex> guard(stagingsMutex_);
    for (const auto& staging : stagings_) {
        if (!staging->carried.empty()) {
            return true;
        }
        std::lock_guard<SpinLock> hold(staging->lock);
        if (!staging->open.empty() || !staging->full.empty()) {
            return true;
        }
    }
    return false;
}

namespace {

// A thread's staged events as one run: what an earlier drain carried, its full chunks, its open
// one. `at` is the record the run stands on.
template <typename Staged>
struct Run {
    std::vector<Staged> chunks;
    std::size_t chunk = 0;
    std::size_t index = 0;
    std::size_t offset = 0;
    std::size_t flag = 0;

    Staged& current() noexcept { return chunks[chunk]; }
    std::string_view at() noexcept {
        const char* begin = current().records.data() + offset;
        return std::string_view(begin, EventRecord::sizeAt(begin));
    }
    // The flag key that goes with the current record, if any.
    std::string* flagKey() noexcept {
        auto& flags = current().flags;
        return flag < flags.size() && flags[flag].first == index ? &flags[flag].second : nullptr;
    }
    void next() noexcept {
        offset += at().size();
        if (flagKey()) {
            ++flag;
        }
        if (++index == current().marks.size()) {
            ++chunk;
            index = offset = flag = 0;
        }
    }
    bool ended() const noexcept { return chunk == chunks.size(); }
};

}  // namespace

void EventQueue::drainBeforeLocked(std::uint64_t before) {
    mutex_.assertHeld();
    // Each thread's chunks are taken under its own lock; its recording goes on at once.
    std::vector<std::pair<Staging*, Run<Staged>>> taken;
    {
        std::lock_guard<std::mutex> guard(stagingsMutex_);
        taken.reserve(stagings_.size());
        for (auto it = stagings_.begin(); it != stagings_.end();) {
            Staging& staging = **it;
            std::vector<Staged> full;
            Staged open;
            {
                std::lock_guard<SpinLock> hold(staging.lock);
                full.swap(staging.full);
                if (!staging.open.empty()) {
                    counted_.fetch_add(staging.open.uncounted, std::memory_order_relaxed);
                    staging.open.uncounted = 0;
                    open = std::move(staging.open);
                    staging.open = Staged{};
                }
            }
            Run<Staged> run;
            run.chunks.reserve(full.size() + 2);
            if (!staging.carried.empty()) {
                run.chunks.push_back(std::move(staging.carried));
                staging.carried = Staged{};
            }
            for (Staged& chunk : full) {
                run.chunks.push_back(std::move(chunk));
            }
            if (!open.empty()) {
                run.chunks.push_back(std::move(open));
            }
            const bool drained = run.chunks.empty() && staging.ended;
            if (!run.chunks.empty()) {
                taken.emplace_back(&staging, std::move(run));
                ++it;
            } else if (drained && *it != shared_) {
                it = stagings_.erase(it);  // its thread ended and nothing of it is left
            } else {
                ++it;
            }
        }
    }
    // Merged by mark, then by timestamp; each run in its own order. Each run's next mark is
    // kept beside it, so that ordering the runs reads none of their chunks (that cost as much
    // as copying the records). A record made after this drain began goes back, in order, to
    // its thread's carried events.
    struct Entry {
        Mark next;
        Staging* staging;
        Run<Staged>* run;
    };
    auto settle = [before](Entry& entry) {  // false once nothing of the run is left here
        Run<Staged>& run = *entry.run;
        for (; !run.ended(); run.next()) {
            const Staged& from = run.current();
            if (from.marks[run.index].epoch <= before) {
                entry.next = from.marks[run.index];
                return true;
            }
            Staged& carried = entry.staging->carried;
            if (std::string* key = run.flagKey()) {
                carried.flags.emplace_back(carried.marks.size(), std::move(*key));
            }
            if (from.asked == run.index) {
                carried.asked = carried.marks.size();
            }
            carried.records.append(run.at());
            carried.marks.push_back(from.marks[run.index]);
        }
        return false;
    };
    auto later = [](const Entry& a, const Entry& b) { return a.next > b.next; };
    std::vector<Entry> heap;  // the least mark first
    heap.reserve(taken.size());
    for (auto& [staging, run] : taken) {
        Entry entry{{}, staging, &run};
        if (settle(entry)) {
            heap.push_back(entry);
        }
    }
    std::make_heap(heap.begin(), heap.end(), later);
    // The first run's mark grew (or the run was replaced by the last): it sinks to its place,
    // one pass where popping and pushing it took two.
    auto sink = [&heap] {
        const std::size_t n = heap.size();
        const Entry moving = heap[0];
        std::size_t at = 0;
        for (std::size_t child = 1; child < n; child = 2 * at + 1) {
            if (child + 1 < n && heap[child + 1].next < heap[child].next) {
                ++child;
            }
            if (!(heap[child].next < moving.next)) {
                break;
            }
            heap[at] = heap[child];
            at = child;
        }
        heap[at] = moving;
    };
    while (!heap.empty()) {
        Entry& entry = heap.front();
        Run<Staged>& run = *entry.run;
        const std::uint64_t seq = end_;
        appendToSegmentsLocked(seq, run.at());
        if (std::string* flag = run.flagKey()) {
            pendingFlag_ = std::move(*flag);
        }
        if (run.current().asked == run.index) {
            askedEnd_ = std::max(askedEnd_, seq + 1);
        }
        run.next();
        if (!settle(entry)) {
            entry = heap.back();
            heap.pop_back();
        }
        if (!heap.empty()) {
            sink();
        }
    }
    // Chunks go back, emptied, to the threads that filled them: a thread that records fast
    // then fills memory that is already mapped, and its first touch of new memory (a page
    // fault each 4 KiB) happens here instead, for a thread that filled more than one. Only on
    // the library's own threads: a drain on a host's thread (a recording, a flush) must not
    // take on that cost.
    const bool mayPrepare = onBackgroundThread();
    for (auto& [staging, run] : taken) {
        const bool busy = mayPrepare && run.chunks.size() > 1;
        std::vector<Staged> ready;
        for (Staged& chunk : run.chunks) {
            if (ready.size() < kSpareChunks && chunk.records.capacity() >= kChunkBytes) {
                chunk.clear();
                ready.push_back(std::move(chunk));
            }
        }
        while (busy && ready.size() < kSpareChunks) {
            Staged chunk;
            chunk.records.resize(kChunkBytes);
            chunk.records.clear();
            chunk.marks.resize(kChunkBytes / kSmallestRecord);
            chunk.marks.clear();
            ready.push_back(std::move(chunk));
        }
        std::lock_guard<SpinLock> hold(staging->lock);
        while (!ready.empty() && staging->empty.size() < kSpareChunks) {
            staging->empty.push_back(std::move(ready.back()));
            ready.pop_back();
        }
    }
}

void EventQueue::appendToSegmentsLocked(std::uint64_t seq, std::string_view record) {
    mutex_.assertHeld();
    const std::size_t size = record.size();
    if (seq != end_ && !segments_.empty()) {
        // A number no event has (its record was lost): a segment's records are numbered
        // without gaps, so the next one starts here.
        segments_.back()->sealed = true;
    }
    if (segments_.empty() || segments_.back()->sealed ||
        segments_.back()->group.records.size() + size > kSegmentBytes) {
        // A segment that filled up means a burst: the next one gets its full size at once,
        // so it never grows (and copies) under the lock.
        bool burst = false;
        if (!segments_.empty()) {
            Segment& last = *segments_.back();
            burst = last.group.records.size() + size > kSegmentBytes;
            last.sealed = true;
            if (burst) {
                // The next full segments reserve room for about as many records as this one
                // held, not for the shortest records possible (a quarter of the segment again).
                endsHint_.store(last.ends.size() + last.ends.size() / 4 + 64,
                                std::memory_order_relaxed);
            }
        }
        SegmentPtr segment;
        if (burst && spare_) {
            segment = std::move(spare_);
        } else {
            const std::size_t room = burst ? kSegmentBytes : kFirstSegmentBytes;
            segment = std::make_shared<Segment>();
            segment->group.records.reserve(std::max(room, size));
            segment->ends.reserve(
                std::min(room / kSmallestRecord, endsHint_.load(std::memory_order_relaxed)));
        }
        if (burst && !spareComing_) {
            spareComing_ = true;
            prepareSpare();
        }
        segment->firstSeq = seq;
        segment->group.firstSeq = seq;
        segments_.push_back(std::move(segment));
    }
    Segment& segment = *segments_.back();
    std::string& records = segment.group.records;
    records.append(record);
    segment.ends.push_back(static_cast<std::uint32_t>(records.size()));
    ++segment.group.count;
    end_ = seq + 1;
}

void EventQueue::prepareSpare() {
    boost::asio::post(backgroundExecutor(), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        SegmentPtr segment;
        try {
            segment = std::make_shared<Segment>();
            // Written once here, so that its pages are mapped before a recording thread fills
            // them: a first touch costs a page fault, which would otherwise land on the caller.
            segment->group.records.resize(kSegmentBytes);
            segment->group.records.clear();
            segment->ends.resize(std::min(kSegmentBytes / kSmallestRecord,
                                          self->endsHint_.load(std::memory_order_relaxed)));
            segment->ends.clear();
        } catch (...) {
            segment.reset();  // no memory now: the next burst allocates as it goes
        }
        std::lock_guard<AdaptiveMutex> guard(self->mutex_);
        self->spareComing_ = false;
        if (!self->closed_) {
            self->spare_ = std::move(segment);
        }
    });
}

EventQueue::Batch EventQueue::takeBatchLocked() {
    mutex_.assertHeld();
    Batch batch;
    // Numbers no event has (a damaged group was skipped at loading) are passed over.
    if (segments_.empty()) {
        head_ = end_;
    } else if (segments_.front()->firstSeq > head_) {
        head_ = segments_.front()->firstSeq;
    }
    headSeen_ = head_;
    batch.firstSeq = head_;
    const std::uint64_t end = std::min(end_, head_ + nextBatchSizeLocked());
    batch.records.reserve(end - head_);
    for (const SegmentPtr& segment : segments_) {
        if (segment->firstSeq >= end) {
            break;
        }
        if (segment->endSeq() <= head_) {
            continue;
        }
        const std::uint64_t from = std::max(segment->firstSeq, head_);
        if (!segment->resident || from != batch.firstSeq + batch.records.size()) {
            break;  // a gap: a batch is a run of consecutive numbers, so its end says what went
        }
        // Later recordings go to a new segment, so these bytes no longer change.
        segment->sealed = true;
        const std::uint64_t to = std::min(segment->endSeq(), end);
        for (std::uint64_t seq = from; seq < to; ++seq) {
            batch.records.push_back(segment->record(seq - segment->firstSeq));
        }
        batch.keep.push_back(segment);
    }
    return batch;
}

bool EventQueue::advanceLocked(std::uint64_t end) {
    mutex_.assertHeld();
    if (end <= head_) {
        return false;  // already forgotten (consent withdrawn meanwhile)
    }
    head_ = end;
    headSeen_ = end;
    while (!segments_.empty() && segments_.front()->endSeq() <= head_) {
        segments_.pop_front();
    }
    if (end_ - head_ < kBatchSize) {
        behind_ = false;  // caught up
    }
    return true;
}

void EventQueue::discardLocked() {
    mutex_.assertHeld();
    drainLocked();
    segments_.clear();
    head_ = end_;
    headSeen_ = end_;
    target_ = end_;
    behind_ = false;
}

std::vector<EventQueue::SegmentPtr> EventQueue::unwrittenLocked(std::size_t maxBytes, bool& more) {
    mutex_.assertHeld();
    std::vector<SegmentPtr> batch;
    std::size_t bytes = 0;
    more = false;
    for (const SegmentPtr& segment : segments_) {
        if (!segment->written && bytes >= maxBytes) {
            more = true;
            break;
        }
        if (!segment->written) {
            segment->sealed = true;  // its bytes are read without the lock
            batch.push_back(segment);
            bytes += segment->group.records.size();
        }
    }
    return batch;
}

std::size_t EventQueue::unwrittenBytesLocked() const {
    mutex_.assertHeld();
    // The unwritten segments are the newest: the writer stores them oldest first.
    std::size_t bytes = 0;
    for (auto it = segments_.rbegin(); it != segments_.rend() && !(*it)->written; ++it) {
        bytes += (*it)->group.records.size();
    }
    return bytes;
}

bool EventQueue::hasUnwrittenLocked() const {
    mutex_.assertHeld();
    return std::any_of(segments_.begin(), segments_.end(),
                       [](const SegmentPtr& segment) { return !segment->written; });
}

std::vector<EventPayload> EventQueue::eventsLocked() const {
    mutex_.assertHeld();
    std::vector<EventPayload> events;
    for (const SegmentPtr& segment : segments_) {
        for (std::size_t i = 0; i < segment->ends.size(); ++i) {
            if (segment->firstSeq + i >= head_) {
                events.push_back(EventRecord::decode(segment->record(i)));
            }
        }
    }
    return events;
}

std::size_t EventQueue::countLocked() const {
    mutex_.assertHeld();
    std::size_t count = 0;
    for (const SegmentPtr& segment : segments_) {
        count += segment->endSeq() - std::max(segment->firstSeq, head_);
    }
    return count;
}

std::size_t EventQueue::residentBytesLocked() const {
    mutex_.assertHeld();
    std::size_t bytes = 0;
    for (const SegmentPtr& segment : segments_) {
        bytes += segment->resident ? segment->group.records.size() : 0;
    }
    return bytes;
}

void EventQueue::closeLocked() noexcept {
    mutex_.assertHeld();
    closed_ = true;
    spare_.reset();
}

}  // namespace nimbrel
