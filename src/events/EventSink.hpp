#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/Runtime.hpp"

namespace nimbrel {

// Where the tracker's batches go. The tracker (its queue, its waits, when to send) knows only
// this; EventDelivery implements it over NetworkClient, and the tracker's tests put an
// in-memory sink in its place. The tracker's sending task hands it one batch at a time and
// goes on once the batch's send completes.
class EventSink {
  public:
    // What a sink tells of a batch as it goes, in order, on the thread the send is under way
    // on. The numbers are the records' own: a batch holds [firstSeq, firstSeq + its size).
    class Report {
      public:
        // The service took every event numbered below `end`.
        virtual void delivered(std::uint64_t end) = 0;
        // It refused `record`, alone, for what it holds (400, 413 or 422 once splitting left
        // the event alone): kept aside, never sent again; every event below `end` is dealt
        // with.
        virtual void refused(std::string_view record, long status, std::uint64_t end) = 0;
        // A request needed more than one attempt: the service fails some of them.
        virtual void retried() = 0;

      protected:
        ~Report() = default;
    };

    virtual ~EventSink() = default;

    // Sends `records` (at least one), numbered from `firstSeq`, and reports to `report` as it
    // goes. True when every record was delivered or refused alone; false when a request failed
    // otherwise: what was not reported stays queued and goes again later (the sink writes the
    // failure's line). The records and `report` stay alive until it completes. The awaiting
    // task resumes on the thread that completed it (the network thread, for EventDelivery),
    // without a hop to the pool, so it must be short there and never block.
    virtual Task<bool> send(std::uint64_t firstSeq, std::span<const std::string_view> records,
                            Report& report) = 0;

    // No more requests: a batch under way ends at its next step as failed, later ones fail at
    // once. Returns at once. Called by the tracker's stop.
    virtual void stop() noexcept = 0;
};

}  // namespace nimbrel
