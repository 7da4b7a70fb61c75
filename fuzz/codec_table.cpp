// Differential fuzz target (libFuzzer) for the module's own UTF-8 codec and result-cache table,
// and for the UTF-8 predicates and byte helpers that both extension modules share (src/common).
//
// The first byte of an input picks what it drives:
//   decode   the input's bytes through decode_utf8 and through the interpreter's
//            PyUnicode_DecodeUTF8: the same str (value, kind, hash) or the same error; then,
//            at each position, the sequence that the shared predicates find there against the
//            interpreter's stateful decoder, and the byte helpers against memcmp and memcpy;
//   encode   a str of arbitrary code points (lone surrogates included) through encode_utf8,
//            with a buffer of arbitrary size, and through PyUnicode_AsUTF8String: the same
//            bytes, or a refusal that the interpreter confirms (a surrogate) or that the
//            buffer's size explains;
//   table    a sequence of find, hit, insert, retain and clear on a StemCache, checked after
//            every step against a plain model (std::map, the same use clock), including the
//            identity and reference counts of the stems and allocations made to fail.
// Any disagreement aborts, which libFuzzer reports with the input that caused it.
//
// The interpreter is embedded, with malloc as its allocator so that AddressSanitizer and
// LeakSanitizer see all of its memory.
#include <Python.h>

#include "common/hash.hpp"
#include "common/short_bytes.hpp"
#include "common/utf8.hpp"
#include "stem_cache.hpp"
#include "utf8.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using radikon::CacheEntry;
using radikon::StemCache;

namespace {

[[noreturn]] void disagree(const char* what)
{
    std::fprintf(stderr, "disagreement: %s\n", what);
    if (PyErr_Occurred()) {
        PyErr_Print();
    }
    std::abort();
}

void require(bool condition, const char* what)
{
    if (!condition) {
        disagree(what);
    }
}

// --- allocations made to fail -------------------------------------------------------------

PyMemAllocatorEx system_allocator;
bool fail_next_allocation = false;

void* failing_malloc(void* context, size_t size)
{
    if (fail_next_allocation) {
        fail_next_allocation = false;
        return nullptr;
    }
    return system_allocator.malloc(context, size);
}

void* failing_calloc(void* context, size_t count, size_t size)
{
    if (fail_next_allocation) {
        fail_next_allocation = false;
        return nullptr;
    }
    return system_allocator.calloc(context, count, size);
}

void* forward_realloc(void* context, void* pointer, size_t size)
{
    return system_allocator.realloc(context, pointer, size);
}

void forward_free(void* context, void* pointer)
{
    system_allocator.free(context, pointer);
}

// --- the codec ----------------------------------------------------------------------------

// The raised exception's type and text, then cleared.
std::string take_error()
{
    PyObject* raised = PyErr_GetRaisedException();
    require(raised != nullptr, "a failure without an exception");
    std::string description = Py_TYPE(raised)->tp_name;
    PyObject* text = PyObject_Str(raised);
    require(text != nullptr, "an exception that cannot be shown");
    description += ": ";
    description += PyUnicode_AsUTF8(text);
    Py_DECREF(text);
    Py_DECREF(raised);
    return description;
}

void check_decode(const std::string& bytes)
{
    PyObject* ours = radikon::decode_utf8(bytes);
    const std::string our_error = ours == nullptr ? take_error() : "";
    PyObject* theirs = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                            "strict");
    const std::string their_error = theirs == nullptr ? take_error() : "";
    require((ours == nullptr) == (theirs == nullptr), "decode: one side failed, the other not");
    if (ours == nullptr) {
        require(our_error == their_error, "decode: different errors");
        return;
    }
    require(PyUnicode_Check(ours), "decode: not a str");
    require(PyUnicode_GET_LENGTH(ours) == PyUnicode_GET_LENGTH(theirs), "decode: lengths differ");
    require(PyUnicode_KIND(ours) == PyUnicode_KIND(theirs), "decode: kinds differ");
    require(PyUnicode_IS_ASCII(ours) == PyUnicode_IS_ASCII(theirs), "decode: ASCII flags differ");
    require(PyUnicode_Compare(ours, theirs) == 0, "decode: texts differ");
    require(PyObject_Hash(ours) == PyObject_Hash(theirs), "decode: hashes differ");
    Py_DECREF(ours);
    Py_DECREF(theirs);
}

// The decoder holds back the first two bytes of a surrogate (ED A0-BF) at the end of what it is
// given, for error handlers that let surrogates through, though no strict decoding accepts them.
bool held_surrogate_start(const unsigned char* bytes, Py_ssize_t count)
{
    return count == 2 && bytes[0] == 0xED && bytes[1] >= 0xA0 && bytes[1] <= 0xBF;
}

// At each position, the sequence that the lead byte announces (cut short by the end of the
// input, or one byte where the lead begins none) through the interpreter's stateful decoder: it
// decodes to the one code point that well_formed_length and code_point give, or, cut short, it
// waits for more exactly when valid_prefix says it may go on, or it fails and they find none.
void check_predicates(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const auto size = static_cast<Py_ssize_t>(text.size());
    for (Py_ssize_t position = 0; position < size && position < 512; ++position) {
        const unsigned char* at = bytes + position;
        const Py_ssize_t available = size - position;
        const int found = radikon::well_formed_length(at, available);
        const int announced = radikon::sequence_length(at[0]);
        const Py_ssize_t take = std::min<Py_ssize_t>(available, announced == 0 ? 1 : announced);
        Py_ssize_t consumed = -1;
        PyObject* decoded = PyUnicode_DecodeUTF8Stateful(reinterpret_cast<const char*>(at), take,
                                                         "strict", &consumed);
        if (decoded == nullptr) {
            require(take_error().rfind("UnicodeDecodeError", 0) == 0, "predicates: the decoder failed oddly");
            require(found == 0, "predicates: a sequence the decoder refuses");
            require(announced == 0 || !radikon::valid_prefix(at, take), "predicates: a prefix the decoder refuses");
            continue;
        }
        if (consumed == take && take == announced) {
            require(found == announced, "predicates: a sequence the decoder accepts is refused");
            require(PyUnicode_GET_LENGTH(decoded) == 1 &&
                        PyUnicode_READ_CHAR(decoded, 0) == radikon::code_point(at, found),
                    "predicates: another code point");
        }
        else {
            require(consumed == 0 && take < announced, "predicates: the decoder took part of a sequence");
            require(found == 0, "predicates: a sequence cut short is taken");
            require(radikon::valid_prefix(at, take) || held_surrogate_start(at, take),
                    "predicates: a prefix the decoder waits on is refused");
        }
        Py_DECREF(decoded);
    }
}

// The start and the end of the input, of every size up to a little over the longest key that
// a slot holds: equal_bytes agrees with memcmp, copy_bytes with memcpy (into a buffer of exactly
// that size, so that an overrun is reported), and the copy hashes as the original.
void check_byte_helpers(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t size = 0; size <= text.size() && size <= 40; ++size) {
        const unsigned char* tail = bytes + text.size() - size;
        require(radikon::equal_bytes(bytes, tail, size) == (std::memcmp(bytes, tail, size) == 0),
                "bytes: equal_bytes and memcmp differ");
        std::vector<unsigned char> copy(size);
        radikon::copy_bytes(copy.data(), tail, size);
        require(std::equal(copy.begin(), copy.end(), tail), "bytes: copy_bytes copied other bytes");
        require(radikon::hash_bytes(copy.data(), size) == radikon::hash_bytes(tail, size),
                "bytes: equal bytes hash apart");
    }
}

void check_encode(FuzzedDataProvider& input)
{
    const auto buffer_size = input.ConsumeIntegralInRange<std::size_t>(0, 1200);
    std::vector<Py_UCS4> code_points;
    while (input.remaining_bytes() > 0 && code_points.size() < 400) {
        // Mostly one width at a time, as real words are; any code point may come.
        switch (input.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: code_points.push_back(input.ConsumeIntegralInRange<Py_UCS4>(0, 0x7F)); break;
        case 1: code_points.push_back(input.ConsumeIntegralInRange<Py_UCS4>(0x80, 0x7FF)); break;
        case 2: code_points.push_back(input.ConsumeIntegralInRange<Py_UCS4>(0xD7F0, 0xE010)); break;
        case 3: code_points.push_back(input.ConsumeIntegralInRange<Py_UCS4>(0x800, 0xFFFF)); break;
        default: code_points.push_back(input.ConsumeIntegralInRange<Py_UCS4>(0, 0x10FFFF)); break;
        }
    }
    PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, code_points.data(),
                                               static_cast<Py_ssize_t>(code_points.size()));
    require(text != nullptr, "encode: cannot build the text");
    std::vector<char> buffer(buffer_size);  // exactly this size, so an overrun is reported
    std::string_view ours;
    const bool encoded = radikon::encode_utf8(text, buffer, ours);
    PyObject* theirs = PyUnicode_AsUTF8String(text);
    if (theirs == nullptr) {
        const std::string error = take_error();
        require(error.rfind("UnicodeEncodeError", 0) == 0, "encode: the interpreter failed oddly");
        require(!encoded, "encode: accepted what the interpreter refuses");
    }
    else if (encoded) {
        require(std::string_view(PyBytes_AS_STRING(theirs),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(theirs))) == ours,
                "encode: bytes differ");
    }
    else {
        const auto bound = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) *
                           static_cast<std::size_t>(PyUnicode_KIND(text) + 1);
        require(bound > buffer_size, "encode: refused a text that fits");
    }
    Py_XDECREF(theirs);
    Py_DECREF(text);
}

// --- the table ----------------------------------------------------------------------------

struct ModelEntry {
    PyObject* stem;
    std::int64_t last_use;
};

class TableCheck {
public:
    explicit TableCheck(FuzzedDataProvider& input) : input_(input)
    {
        radikon::set_hash_seed(input.ConsumeIntegral<std::uint64_t>());
        // Few hash bits crowd the keys into long probe sequences that wrap around the table.
        hash_mask_ = input.ConsumeBool() ? ~std::uint64_t{0} : input.ConsumeIntegralInRange<std::uint64_t>(0, 7);
        for (int index = 0; index < 4; ++index) {
            char text[] = {'s', 't', static_cast<char>('a' + index), 0};
            stems_.push_back(PyUnicode_FromString(text));  // a new object: three characters
            require(stems_.back() != nullptr && Py_REFCNT(stems_.back()) == 1, "table: stems");
        }
    }

    ~TableCheck()
    {
        cache_.clear();
        model_.clear();
        check_references();
        for (PyObject* stem : stems_) {
            Py_DECREF(stem);
        }
    }

    void run()
    {
        while (input_.remaining_bytes() > 0) {
            step();
            check_agreement();
        }
    }

private:
    std::uint64_t hash(const std::string& key) const { return StemCache::hash(key) & hash_mask_; }

    std::string next_key()
    {
        if (!keys_.empty() && input_.ConsumeBool()) {
            return keys_[input_.ConsumeIntegralInRange<std::size_t>(0, keys_.size() - 1)];
        }
        // Up to a little over the inline capacity, so both kinds of key storage take part.
        std::string key = input_.ConsumeRandomLengthString(40);
        keys_.push_back(key);
        return key;
    }

    void step()
    {
        switch (input_.ConsumeIntegralInRange<int>(0, 4)) {
        case 0: find(false); break;
        case 1: find(true); break;
        case 2: insert(); break;
        case 3: retain(); break;
        default:
            cache_.clear();
            model_.clear();
            break;
        }
    }

    // A lookup, and on a hit optionally the stamp that stemWord gives it.
    void find(bool stamp)
    {
        const std::string key = next_key();
        CacheEntry* entry = cache_.find(key, hash(key));
        auto modelled = model_.find(key);
        require((entry != nullptr) == (modelled != model_.end()), "find: presence differs");
        if (entry == nullptr) {
            return;
        }
        require(entry->stem == modelled->second.stem, "find: another stem object");
        require(entry->last_use == modelled->second.last_use, "find: another last use");
        require(entry->key() == key, "find: another key");
        if (stamp) {
            entry->last_use = modelled->second.last_use = clock_++;
        }
    }

    void insert()
    {
        const std::string key = next_key();
        if (model_.count(key) != 0) {
            return;  // insert() is for keys that find() did not return
        }
        PyObject* stem = stems_[input_.ConsumeIntegralInRange<std::size_t>(0, stems_.size() - 1)];
        const int status = with_failure(input_.ConsumeIntegralInRange<int>(0, 15) == 0, [&] {
            return cache_.insert(key, hash(key), stem, clock_);
        });
        if (status == 0) {
            model_[key] = {stem, clock_++};
        }
    }

    void retain()
    {
        const auto window = input_.ConsumeIntegralInRange<std::int64_t>(-4, 40);
        const std::int64_t threshold = clock_ - window;
        const int status = with_failure(input_.ConsumeIntegralInRange<int>(0, 7) == 0, [&] {
            return cache_.retain_used_after(threshold);
        });
        if (status == 0) {
            std::erase_if(model_, [threshold](const auto& item) { return item.second.last_use <= threshold; });
        }
    }

    // Runs `operation` (which returns 0, or -1 with MemoryError set and the table unchanged),
    // failing its first allocation when `fail` is set. It must fail exactly when an allocation
    // failed; the caller's model then stays as it is, and so must the table.
    template <typename Operation>
    static int with_failure(bool fail, Operation operation)
    {
        fail_next_allocation = fail;
        const int status = operation();
        const bool struck = fail && !fail_next_allocation;
        fail_next_allocation = false;
        require((status < 0) == struck, "an operation failed without a failed allocation, or not");
        if (status < 0) {
            require(PyErr_ExceptionMatches(PyExc_MemoryError), "a failure other than MemoryError");
            PyErr_Clear();
        }
        return status;
    }

    void check_agreement()
    {
        require(!PyErr_Occurred(), "an exception left behind");
        require(cache_.size() == static_cast<Py_ssize_t>(model_.size()), "sizes differ");
        for (const auto& [key, expected] : model_) {
            const CacheEntry* entry = cache_.find(key, hash(key));
            require(entry != nullptr && entry->stem == expected.stem &&
                        entry->last_use == expected.last_use,
                    "an entry of the model is missing or different");
        }
        check_references();
    }

    // Each entry holds one reference to its stem, and this check holds one more.
    void check_references() const
    {
        for (PyObject* stem : stems_) {
            Py_ssize_t holders = 1;
            for (const auto& item : model_) {
                holders += item.second.stem == stem;
            }
            require(Py_REFCNT(stem) == holders, "a stem's reference count is off");
        }
    }

    FuzzedDataProvider& input_;
    StemCache cache_;
    std::map<std::string, ModelEntry> model_;
    std::vector<std::string> keys_;
    std::vector<PyObject*> stems_;
    std::int64_t clock_ = 0;
    std::uint64_t hash_mask_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
    if (PyStatus_Exception(Py_PreInitialize(&preconfig))) {
        std::abort();
    }
    Py_InitializeEx(0);
    PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &system_allocator);
    PyMemAllocatorEx failing = {nullptr, failing_malloc, failing_calloc, forward_realloc, forward_free};
    PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &failing);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {
        const std::string bytes = input.ConsumeRemainingBytesAsString();
        check_decode(bytes);
        check_predicates(bytes);
        check_byte_helpers(bytes);
        break;
    }
    case 1: check_encode(input); break;
    default: TableCheck(input).run(); break;
    }
    return 0;
}
