#include "record_stream.h"

#include <algorithm>
#include <map>

namespace sim {

namespace {
std::size_t place(const UsbOp &op) { return op.call_record != 0 ? op.call_record : op.record; }
std::size_t place(const SerialOp &op) { return op.record; }
std::size_t place(const HostCall &call) { return call.record; }
std::size_t place(const HostReturn &done) { return done.record; }
std::size_t place(const RecordedLine &line) { return line.record; }
std::size_t place(const RecordedPause &pause) { return pause.record; }
std::size_t place(const RecordedLock &lock) { return lock.record; }
std::size_t place(const RecordedSettings &read) { return read.record; }
} // namespace

std::size_t record_of(const RecordItem &item)
{
    return std::visit([](const auto &held) { return place(held); }, item);
}

namespace {

// A Recording handed out record by record: each of its lists in its own
// order (a bus capture's transfers are in the order of their submissions),
// the lists merged by record.
class HeldRecords : public RecordStream {
public:
    explicit HeldRecords(Recording recording) : recording_(std::move(recording))
    {
        summary_ = recording_;
        for (const HostCall &call : recording_.calls) {
            if (call.return_record != 0)
                returns_.push_back({call.return_record, call.returned_us, call.thread, call.kind, call.result,
                                    call.record});
        }
        std::stable_sort(returns_.begin(), returns_.end(),
                         [](const HostReturn &a, const HostReturn &b) { return a.record < b.record; });
    }

    std::optional<RecordItem> next() override
    {
        // The list whose next record comes first.
        int best = -1;
        std::size_t best_record = 0;
        const auto offer = [&](int list, const auto &items) {
            if (at_[list] >= items.size())
                return;
            const std::size_t record = place(items[at_[list]]);
            if (best < 0 || record < best_record) {
                best = list;
                best_record = record;
            }
        };
        offer(0, recording_.usb);
        offer(1, recording_.serial);
        offer(2, recording_.calls);
        offer(3, returns_);
        offer(4, recording_.log);
        offer(5, recording_.pauses);
        offer(6, recording_.locks);
        offer(7, recording_.settings);
        const auto take = [this](int list, const auto &items) { return RecordItem{items[at_[list]++]}; };
        switch (best) {
        case 0:
            return take(0, recording_.usb);
        case 1:
            return take(1, recording_.serial);
        case 2: {
            HostCall call = recording_.calls[at_[2]++];
            // At its entry the call's end is not yet known.
            call.result = 0;
            call.return_record = 0;
            call.returned_us = 0;
            return call;
        }
        case 3:
            return take(3, returns_);
        case 4:
            return take(4, recording_.log);
        case 5:
            return take(5, recording_.pauses);
        case 6:
            return take(6, recording_.locks);
        case 7:
            return take(7, recording_.settings);
        default:
            return std::nullopt;
        }
    }

    const RecordSummary &summary() const override { return summary_; }

private:
    const Recording recording_;
    RecordSummary summary_;
    std::vector<HostReturn> returns_;
    std::size_t at_[8] = {};
};

} // namespace

std::unique_ptr<RecordStream> stream_records(Recording recording)
{
    return std::make_unique<HeldRecords>(std::move(recording));
}

Recording collect(RecordStream &stream)
{
    Recording recording;
    std::map<std::size_t, std::size_t> open; // a call's entry record -> its index
    struct File {
        Recording &to;
        std::map<std::size_t, std::size_t> &open;
        void operator()(UsbOp &&op) { to.usb.push_back(std::move(op)); }
        void operator()(SerialOp &&op) { to.serial.push_back(std::move(op)); }
        void operator()(HostCall &&call)
        {
            open[call.record] = to.calls.size();
            to.calls.push_back(call);
        }
        void operator()(HostReturn &&done)
        {
            const auto it = open.find(done.entry);
            if (it == open.end())
                return;
            HostCall &call = to.calls[it->second];
            call.result = done.result;
            call.return_record = done.record;
            call.returned_us = done.time_us;
            open.erase(it);
        }
        void operator()(RecordedLine &&line) { to.log.push_back(std::move(line)); }
        void operator()(RecordedPause &&pause) { to.pauses.push_back(pause); }
        void operator()(RecordedLock &&lock) { to.locks.push_back(lock); }
        void operator()(RecordedSettings &&read) { to.settings.push_back(std::move(read)); }
    };
    while (std::optional<RecordItem> item = stream.next())
        std::visit(File{recording, open}, std::move(*item));
    static_cast<RecordSummary &>(recording) = stream.summary();
    return recording;
}

} // namespace sim
