// The lock-less log ring buffer: state words, block layout, wrapping,
// overwriting, extending, and concurrent writers and readers on threads.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavro_host.h"
#include <kavro/panic.h>
#include <kavro/smp.h>

#include "../../kernel/printk/printk_ringbuffer.h"

namespace {

// A ring buffer of its own for each test: 2^text_bits bytes of text and
// 2^desc_bits descriptors.
struct TestRing {
	unsigned int text_bits, desc_bits;
	std::vector<unsigned long> text; // unsigned long: 8-byte aligned
	std::vector<prb_desc> descs;
	std::vector<printk_info> infos;
	printk_ringbuffer rb;

	TestRing(unsigned int tb, unsigned int db)
		: text_bits(tb), desc_bits(db), text((1UL << tb) / sizeof(unsigned long)),
		  descs(1U << db), infos(1U << db)
	{
		prb_init(&rb, data(), tb, descs.data(), db, infos.data());
	}

	char *data() { return reinterpret_cast<char *>(text.data()); }
	unsigned long size() const { return 1UL << text_bits; }
	unsigned int count() const { return 1U << desc_bits; }
	unsigned long first_id() const { return (unsigned long)(uint32_t)~count() + 1; }
	unsigned long state(unsigned int slot) { return (unsigned long)descs[slot].state_var.counter; }
};

constexpr unsigned long SV(unsigned long id, unsigned long state)
{
	return (state << 62) | (id & ((1UL << 62) - 1));
}

// Stores text as one finalized record; returns its seq or -1.
long write_record(printk_ringbuffer *rb, const std::string &text, uint32_t caller = 1,
		  bool final = true)
{
	prb_reserved_entry e;
	printk_record r;

	prb_rec_init_wr(&r, text.size());
	if (!prb_reserve(&e, rb, &r))
		return -1;
	if (!text.empty())
		__builtin_memcpy(r.text_buf, text.data(), text.size());
	r.info->text_len = text.size();
	r.info->caller_id = caller;
	long seq = r.info->seq;
	if (final)
		prb_final_commit(&e);
	else
		prb_commit(&e);
	return seq;
}

struct ReadResult {
	bool ok;
	uint64_t seq;
	std::string text;
	uint32_t caller;
};

ReadResult read_record(printk_ringbuffer *rb, uint64_t seq)
{
	char buf[1024];
	printk_info info;
	printk_record r;

	prb_rec_init_rd(&r, &info, buf, sizeof(buf));
	if (!prb_read_valid(rb, seq, &r))
		return {false, 0, "", 0};
	size_t n = info.text_len < sizeof(buf) ? info.text_len : sizeof(buf);
	return {true, info.seq, std::string(buf, n), info.caller_id};
}

// Reads the "w<writer>:<n>:" tag at the start of a test record.
bool parse_tag(const std::string &s, int *w, int *n)
{
	char *end;
	if (s.size() < 2 || s[0] != 'w')
		return false;
	*w = (int)std::strtol(s.c_str() + 1, &end, 10);
	if (*end != ':')
		return false;
	*n = (int)std::strtol(end + 1, &end, 10);
	return *end == ':';
}

class PrintkRingbuffer : public ::testing::Test {
protected:
	void TearDown() override { panic_cpu.counter = -1; }
};

TEST_F(PrintkRingbuffer, fresh_buffer_is_empty)
{
	TestRing t(10, 5);

	EXPECT_EQ(prb_next_reserve_seq(&t.rb), 0u);
	EXPECT_EQ(prb_first_valid_seq(&t.rb), 0u);
	EXPECT_EQ(prb_next_seq(&t.rb), 0u);
	EXPECT_FALSE(read_record(&t.rb, 0).ok);
	// The last slot holds the initial id, reusable, with the data-lost block.
	EXPECT_EQ(t.state(t.count() - 1), SV(t.first_id() - 1, 3));
	EXPECT_EQ(t.descs[t.count() - 1].text_blk_lpos.begin, 1u);
	EXPECT_EQ(t.infos[0].seq, (uint64_t)-(int64_t)t.count());
}

TEST_F(PrintkRingbuffer, state_word_moves_reserved_committed_finalized_reusable)
{
	TestRing t(10, 3); // 8 descriptors, 1 KiB of text
	prb_reserved_entry e;
	printk_record r;
	unsigned long id0 = t.first_id();

	prb_rec_init_wr(&r, 5);
	ASSERT_TRUE(prb_reserve(&e, &t.rb, &r));
	EXPECT_EQ(e.id, id0);
	EXPECT_EQ(r.info->seq, 0u) << "first record must get seq 0 in slot 0";
	EXPECT_EQ(t.state(0), SV(id0, 0)) << "reserved";
	EXPECT_EQ(prb_next_reserve_seq(&t.rb), 1u);
	__builtin_memcpy(r.text_buf, "hello", 5);
	r.info->text_len = 5;
	prb_commit(&e);
	EXPECT_EQ(t.state(0), SV(id0, 1)) << "committed, still extendable";
	EXPECT_FALSE(read_record(&t.rb, 0).ok) << "committed records are not readable";

	// A newer reservation finalizes the previous record.
	ASSERT_EQ(write_record(&t.rb, "x"), 1);
	EXPECT_EQ(t.state(0), SV(id0, 2)) << "finalized";
	EXPECT_EQ(read_record(&t.rb, 0).text, "hello");

	// Data block layout: 8-byte owner id, then the text, padded to 8.
	unsigned long begin = t.descs[0].text_blk_lpos.begin;
	EXPECT_EQ(begin, -t.size()) << "the first block starts at the initial head";
	EXPECT_EQ(t.descs[0].text_blk_lpos.next, begin + 16);
	unsigned long hdr;
	__builtin_memcpy(&hdr, t.data(), 8);
	EXPECT_EQ(hdr, id0);
	EXPECT_EQ(__builtin_memcmp(t.data() + 8, "hello", 5), 0);

	// Filling the ring once over makes slot 0 reusable and recycles it.
	for (unsigned int i = 2; i < t.count(); i++)
		ASSERT_EQ(write_record(&t.rb, "y"), (long)i);
	ASSERT_EQ(write_record(&t.rb, "z"), (long)t.count()) << "slot 0's next record gets seq = count";
	EXPECT_EQ(t.state(0), SV(id0 + t.count(), 2)) << "recycled with the next wrap's id";
	EXPECT_EQ(t.state(1), SV(id0 + 1, 2)) << "the new tail stays readable";
	EXPECT_EQ(prb_first_seq(&t.rb), 1u);
	EXPECT_EQ(prb_first_valid_seq(&t.rb), 1u);
}

TEST_F(PrintkRingbuffer, empty_text_is_a_valid_record_of_one_line)
{
	TestRing t(10, 4);
	ASSERT_EQ(write_record(&t.rb, ""), 0);
	ASSERT_EQ(write_record(&t.rb, "a\nb\nc"), 1);

	ReadResult rr = read_record(&t.rb, 0);
	ASSERT_TRUE(rr.ok);
	EXPECT_EQ(rr.text, "");
	EXPECT_EQ(t.descs[0].text_blk_lpos.begin, 3u) << "empty-line position";

	printk_info info;
	unsigned int lines = 0;
	ASSERT_TRUE(prb_read_valid_info(&t.rb, 0, &info, &lines));
	EXPECT_EQ(lines, 1u);
	ASSERT_TRUE(prb_read_valid_info(&t.rb, 1, &info, &lines));
	EXPECT_EQ(lines, 3u);
}

TEST_F(PrintkRingbuffer, block_crossing_the_end_is_stored_at_offset_zero)
{
	TestRing t(8, 4); // 256 bytes of text
	// 5 blocks of 48 bytes (40 text) fill 240 bytes; the next one wraps.
	std::string filler(40, 'f');
	for (int i = 0; i < 5; i++)
		ASSERT_EQ(write_record(&t.rb, filler), i);

	std::string wrapped = "the text that would have crossed the end of the ring";
	ASSERT_EQ(write_record(&t.rb, wrapped), 5);

	prb_data_blk_lpos lp = t.descs[5].text_blk_lpos;
	EXPECT_EQ(lp.begin % t.size(), 240u);
	EXPECT_EQ(lp.next % t.size(), 8 + ((wrapped.size() + 7) & ~7UL));
	unsigned long id = t.first_id() + 5;
	unsigned long hdr_end, hdr_start;
	__builtin_memcpy(&hdr_end, t.data() + 240, 8);
	__builtin_memcpy(&hdr_start, t.data(), 8);
	EXPECT_EQ(hdr_end, id) << "id in the header where the block begins";
	EXPECT_EQ(hdr_start, id) << "id in the header at ring offset 0";
	EXPECT_EQ(read_record(&t.rb, 5).text, wrapped);
	// The records whose blocks were overwritten are gone.
	EXPECT_FALSE(read_record(&t.rb, 0).ok && read_record(&t.rb, 0).seq == 0);
}

TEST_F(PrintkRingbuffer, reader_of_overwritten_seq_gets_oldest_record)
{
	TestRing t(10, 4); // 16 descriptors
	for (int i = 0; i < 40; i++)
		ASSERT_EQ(write_record(&t.rb, "record " + std::to_string(i)), i);

	ReadResult rr = read_record(&t.rb, 3);
	ASSERT_TRUE(rr.ok);
	EXPECT_EQ(rr.seq, prb_first_valid_seq(&t.rb));
	EXPECT_GT(rr.seq, 3u);
	EXPECT_EQ(rr.text, "record " + std::to_string(rr.seq));
	EXPECT_EQ(prb_next_seq(&t.rb), 40u);
	EXPECT_EQ(prb_next_reserve_seq(&t.rb), 40u);
	EXPECT_EQ(t.rb.fail.counter, 0);
}

TEST_F(PrintkRingbuffer, sizes_beyond_ring_fail_without_counting)
{
	TestRing t(8, 3);
	prb_reserved_entry e;
	printk_record r;

	prb_rec_init_wr(&r, 256 - 8 - 8 + 1);
	EXPECT_FALSE(prb_reserve(&e, &t.rb, &r));
	EXPECT_EQ(r.text_buf, nullptr);
	EXPECT_EQ(t.rb.fail.counter, 0);

	prb_rec_init_wr(&r, 256 - 16);
	ASSERT_TRUE(prb_reserve(&e, &t.rb, &r)) << "ring size - 8 bytes of block still fit";
	prb_final_commit(&e);
}

TEST_F(PrintkRingbuffer, full_ring_with_oldest_reserved_fails_and_counts)
{
	TestRing t(10, 3);
	prb_reserved_entry held;
	printk_record r;

	prb_rec_init_wr(&r, 4);
	ASSERT_TRUE(prb_reserve(&held, &t.rb, &r));
	// The tail cannot move past the reserved record, so the slot before it
	// (the last one) is never freed: count - 1 records fit.
	for (unsigned int i = 1; i < t.count() - 1; i++)
		ASSERT_GE(write_record(&t.rb, "abc"), 0);

	EXPECT_EQ(write_record(&t.rb, "no room"), -1);
	EXPECT_EQ(t.rb.fail.counter, 1);
	EXPECT_EQ(write_record(&t.rb, "no room"), -1);
	EXPECT_EQ(t.rb.fail.counter, 2);

	prb_commit(&held); // finalized at once: newer records exist
	EXPECT_GE(write_record(&t.rb, "room again"), 0);
}

TEST_F(PrintkRingbuffer, only_the_same_caller_extends_the_newest_committed_record)
{
	TestRing t(10, 4);
	prb_reserved_entry e;
	printk_record r;

	ASSERT_EQ(write_record(&t.rb, "abc", 7, false), 0);

	prb_rec_init_wr(&r, 3);
	EXPECT_FALSE(prb_reserve_in_last(&e, &t.rb, &r, 8, 1024)) << "another caller";
	EXPECT_EQ(t.state(0), SV(t.first_id(), 1)) << "left committed";

	prb_rec_init_wr(&r, 3);
	ASSERT_TRUE(prb_reserve_in_last(&e, &t.rb, &r, 7, 1024));
	EXPECT_EQ(r.text_buf_size, 6u);
	EXPECT_EQ(std::string(r.text_buf, 3), "abc") << "old text first";
	__builtin_memcpy(r.text_buf + 3, "def", 3);
	r.info->text_len = 6;
	prb_commit(&e);

	prb_rec_init_wr(&r, 2000);
	EXPECT_FALSE(prb_reserve_in_last(&e, &t.rb, &r, 7, 1024)) << "beyond max_size";

	ASSERT_EQ(write_record(&t.rb, "next", 7), 1);
	prb_rec_init_wr(&r, 3);
	EXPECT_FALSE(prb_reserve_in_last(&e, &t.rb, &r, 7, 1024)) << "finalized by the newer record";
	EXPECT_EQ(read_record(&t.rb, 0).text, "abcdef");
	EXPECT_EQ(read_record(&t.rb, 1).text, "next");
}

TEST_F(PrintkRingbuffer, extending_a_block_across_the_end_moves_its_text)
{
	TestRing t(8, 4);
	std::string filler(40, 'f');
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(write_record(&t.rb, filler), i);
	// A 20-byte record at 192..224 (block 32), committed only.
	ASSERT_EQ(write_record(&t.rb, std::string(20, 'a'), 3, false), 4);

	prb_reserved_entry e;
	printk_record r;
	prb_rec_init_wr(&r, 60);
	ASSERT_TRUE(prb_reserve_in_last(&e, &t.rb, &r, 3, 1024));
	__builtin_memset(r.text_buf + 20, 'b', 60);
	r.info->text_len = 80;
	prb_final_commit(&e);

	EXPECT_EQ(t.descs[4].text_blk_lpos.next % t.size(), 88u) << "grown block wraps";
	EXPECT_EQ(read_record(&t.rb, 4).text, std::string(20, 'a') + std::string(60, 'b'));
}

TEST_F(PrintkRingbuffer, unfinished_seq_is_skipped_only_by_the_panicking_cpu)
{
	TestRing t(10, 4);
	prb_reserved_entry held;
	printk_record r;

	prb_rec_init_wr(&r, 3);
	ASSERT_TRUE(prb_reserve(&held, &t.rb, &r)); // seq 0 stays reserved
	ASSERT_EQ(write_record(&t.rb, "later"), 1);

	EXPECT_FALSE(read_record(&t.rb, 0).ok);
	panic_cpu.counter = smp_processor_id();
	ReadResult rr = read_record(&t.rb, 0);
	ASSERT_TRUE(rr.ok);
	EXPECT_EQ(rr.seq, 1u);
	panic_cpu.counter = -1;

	prb_final_commit(&held);
}

// Writers on several threads fill a small ring many times over while
// readers walk it by sequence number. Every record a reader accepts must
// be exactly what its writer stored, and each writer's records must come
// in the order it wrote them.
TEST_F(PrintkRingbuffer, concurrent_writers_and_readers_see_only_whole_records)
{
	TestRing t(12, 6); // 4 KiB, 64 descriptors
	constexpr int writers = 4, per_writer = 20000, readers = 2;
	std::atomic<bool> stop{false};
	std::atomic<long> bad{0}, seen{0}, failed{0};

	auto make_text = [](int w, int n) {
		std::string s = "w" + std::to_string(w) + ":" + std::to_string(n) + ":";
		s.append((n * 7 + w) % 90, (char)('a' + (n + w) % 26));
		return s;
	};

	std::vector<std::thread> threads;
	for (int w = 0; w < writers; w++) {
		threads.emplace_back([&, w] {
			for (int n = 0; n < per_writer; n++) {
				std::string text = make_text(w, n);
				size_t tag = text.find(':', text.find(':') + 1) + 1;
				// Every third record is committed as its tag, then extended.
				if (n % 3 == 0 && text.size() > tag) {
					if (write_record(&t.rb, text.substr(0, tag), 100 + w, false) < 0) {
						failed++;
						continue;
					}
					prb_reserved_entry e;
					printk_record r;
					prb_rec_init_wr(&r, text.size() - tag);
					if (prb_reserve_in_last(&e, &t.rb, &r, 100 + w, 1024)) {
						__builtin_memcpy(r.text_buf + tag, text.data() + tag, text.size() - tag);
						r.info->text_len = text.size();
						prb_final_commit(&e);
					} else {
						// Finalized by another writer: the short form stays.
						failed++;
					}
					continue;
				}
				if (write_record(&t.rb, text, 100 + w) < 0)
					failed++;
			}
		});
	}
	for (int k = 0; k < readers; k++) {
		threads.emplace_back([&] {
			std::vector<int> last(writers, -1);
			uint64_t seq = 0;
			while (!stop.load()) {
				ReadResult rr = read_record(&t.rb, seq);
				if (!rr.ok) {
					std::this_thread::yield();
					continue;
				}
				seq = rr.seq + 1;
				seen++;
				int w = -1, n = -1;
				if (!parse_tag(rr.text, &w, &n) || w < 0 ||
				    w >= writers || rr.caller != (uint32_t)(100 + w)) {
					bad++;
					continue;
				}
				std::string full = make_text(w, n);
				bool whole = rr.text == full;
				bool short_form = n % 3 == 0 && rr.text == full.substr(0, full.find(':', full.find(':') + 1) + 1);
				if ((!whole && !short_form) || n <= last[w])
					bad++;
				last[w] = n;
			}
		});
	}
	for (int w = 0; w < writers; w++)
		threads[w].join();
	stop.store(true);
	for (size_t i = writers; i < threads.size(); i++)
		threads[i].join();

	EXPECT_EQ(bad.load(), 0) << "a reader accepted a torn or misordered record";
	EXPECT_GT(seen.load(), 0);

	// After the writers, the ring holds a consecutive run of whole records.
	uint64_t next = prb_next_seq(&t.rb);
	uint64_t first = prb_first_valid_seq(&t.rb);
	EXPECT_LE(first, next);
	EXPECT_GT(next, (uint64_t)t.count());
	for (uint64_t s = first; s < next; s++) {
		ReadResult rr = read_record(&t.rb, s);
		ASSERT_TRUE(rr.ok);
		EXPECT_EQ(rr.seq, s);
	}
}

} // namespace
