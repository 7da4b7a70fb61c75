/*
 * Reads a column of strings from an Arrow stream, an Arrow array or a Python sequence into chunks
 * that share one row-reading interface. Arrow input is taken out of its capsules, its schema is
 * reduced to a layout, and each array is checked as a whole before the column takes ownership and
 * records a chunk pointing into its buffers. A sequence is instead copied into the column's own
 * buffers and described as a single chunk with 64-bit offsets. Checks that need a look at single
 * rows are left to the reading of a row, which reports a value, a null or a malformed entry.
 */
#include "column.hpp"

#include "common/pyref.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace radikon::columns {

namespace {

constexpr char expected_column[] =
    "stem_column() takes a column of strings: an object with __arrow_c_stream__ or "
    "__arrow_c_array__ (Arrow string, large_string or string_view values), or a sequence of str "
    "and None, not %.200s";

// Returns -1 so that a caller can raise and fail in a single return statement.
int malformed(const char* what)
{
    PyErr_Format(PyExc_ValueError, "stem_column() got a malformed Arrow array: %s", what);
    return -1;
}

// The strings of a schema: the schema itself, or a struct's one child. Returns their layout,
// or sets TypeError and returns false.
bool strings_layout(const ArrowSchema& schema, Layout& layout)
{
    const ArrowSchema* strings = &schema;
    if (std::strcmp(schema.format, "+s") == 0) {
        if (schema.n_children != 1) {
            PyErr_Format(PyExc_TypeError, "stem_column() takes a struct of one column, not of %lld",
                         static_cast<long long>(schema.n_children));
            return false;
        }
        strings = schema.children[0];
    }
    // This has to come before the format is compared: for a dictionary-encoded column the format
    // names the type of the indices, not of the strings.
    if (strings->dictionary != nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "stem_column() takes plain strings, not dictionary-encoded ones (Arrow format '%.50s' "
                     "with a dictionary of '%.50s'): decode them first",
                     strings->format, strings->dictionary->format);
        return false;
    }
    const std::string_view format = strings->format;
    if (format == "u") {
        layout = Layout::offsets32;
    }
    else if (format == "U") {
        layout = Layout::offsets64;
    }
    else if (format == "vu") {
        layout = Layout::views;
    }
    else {
        PyErr_Format(PyExc_TypeError,
                     "stem_column() takes a column of strings (Arrow string, large_string or string_view), "
                     "not Arrow format '%.50s'",
                     strings->format);
        return false;
    }
    return true;
}

// A validity bitmap, when the array has one and says it has nulls (or does not know).
Validity validity_of(const ArrowArray& array, std::int64_t offset)
{
    const bool has_bitmap = array.n_buffers > 0 && array.buffers[0] != nullptr && array.null_count != 0;
    return {has_bitmap ? static_cast<const unsigned char*>(array.buffers[0]) : nullptr, offset};
}

// Reads through memcpy, so the buffer need not be aligned for Offset. Chunk::bytes also uses it to
// pick 32-bit fields out of views.
template <typename Offset>
Offset offset_at(const void* positions, std::int64_t index)
{
    Offset offset;
    std::memcpy(&offset, static_cast<const unsigned char*>(positions) + index * sizeof(Offset), sizeof(Offset));
    return offset;
}

// Row n lies between offsets n and n + 1, so the buffer holds one offset more than there are rows.
// With offsets 0, 3, 3, 8, row 1 is empty and row 2 is five bytes from position 3. Each row is
// checked against data_end, because add_chunk looked at the last offset only.
template <typename Offset>
Row read_offsets(const Chunk& chunk, std::int64_t index, Utf8& text)
{
    const Offset start = offset_at<Offset>(chunk.positions, index), end = offset_at<Offset>(chunk.positions, index + 1);
    if (start < 0 || end < start || (end > start && chunk.data == nullptr) || chunk.data + end > chunk.data_end) {
        return Row::malformed;
    }
    text = {chunk.data + start, static_cast<Py_ssize_t>(end - start)};
    return Row::value;
}

// Takes over what a capsule's struct owns: the capsule keeps a released struct, which its
// destructor leaves alone.
template <typename Struct>
int take(PyObject* capsule, const char* name, Imported<Struct>& owner)
{
    auto* exported = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
    if (exported == nullptr) {
        return -1;
    }
    if (exported->release == nullptr) {
        PyErr_Format(PyExc_ValueError, "stem_column() got a released Arrow %s", name);
        return -1;
    }
    // The copy carries the release callback along, so clearing it in the capsule's struct leaves
    // exactly one owner. Without that the same resources would be released twice.
    owner.value = *exported;
    exported->release = nullptr;
    return 0;
}

}  // namespace

// Finds one row's text without copying it; `readable` is set to the end of the memory the text
// lies in, which may be beyond the text's own end. Nulls are settled first, so whatever offsets or
// view a null row has are not examined. On null or malformed, `text` is not set.
Row Chunk::read(std::int64_t row, Utf8& text, const unsigned char*& readable) const
{
    if (!outer.valid(row) || !inner.valid(row)) {
        return Row::null;
    }
    // The validities got their offsets in add_chunk and take the bare row; positions need the
    // offset added here.
    const std::int64_t index = offset + row;
    switch (layout) {
    case Layout::offsets32:
        readable = data_end;
        return read_offsets<std::int32_t>(*this, index, text);
    case Layout::offsets64:
        readable = data_end;
        return read_offsets<std::int64_t>(*this, index, text);
    default:
        break;
    }
    // A view: its size, then the bytes themselves when they fit in its twelve others, else a
    // prefix, the number of the buffer they are in and where they start there.
    const unsigned char* view = static_cast<const unsigned char*>(positions) + 16 * index;
    std::int32_t size, buffer, start;
    std::memcpy(&size, view, 4);
    if (size < 0) {
        return Row::malformed;
    }
    if (size <= 12) {
        // A text of 5 bytes fills bytes 4 to 8 of its view, and reading may go on only to the end
        // of these sixteen bytes.
        text = {view + 4, size};
        readable = view + 16;
        return Row::value;
    }
    std::memcpy(&buffer, view + 8, 4);
    std::memcpy(&start, view + 12, 4);
    // The sum is made in 64 bits, since a start and a size that each fit in 32 bits can together
    // exceed them.
    if (buffer < 0 || buffer >= variadic_count || start < 0 || start + std::int64_t{size} > variadic_sizes[buffer]) {
        return Row::malformed;
    }
    text = {variadic[buffer] + start, size};
    readable = variadic[buffer] + variadic_sizes[buffer];
    return Row::value;
}

// The total size of a range of rows, found without reading the texts. Null rows count with
// whatever size their entries give, so this can exceed the sum over the valid rows. Inconsistent
// offsets give 0 rather than an error; Chunk::read is where a malformed row is reported.
std::int64_t Chunk::bytes(std::int64_t first, std::int64_t count) const
{
    const std::int64_t start = offset + first, end = start + count;
    if (count <= 0) {
        return 0;
    }
    if (layout == Layout::views) {
        // The sizes the views give, each in its view's first four bytes.
        std::int64_t size = 0;
        for (std::int64_t index = start; index < end; ++index) {
            // A view is four 32-bit fields wide, so field 4 * index is the size of view number
            // index: view 3 begins at field 12, byte 48. Negative sizes add nothing.
            size += std::max(offset_at<std::int32_t>(positions, 4 * index), std::int32_t{0});
        }
        return size;
    }
    // Consecutive offsets make the sum a single subtraction: with 0, 3, 3, 8, rows 1 and 2
    // together have 8 - 3 = 5 bytes. The 32-bit offsets are widened before they are subtracted.
    const std::int64_t size = layout == Layout::offsets32
                                  ? std::int64_t{offset_at<std::int32_t>(positions, end)} - offset_at<std::int32_t>(positions, start)
                                  : offset_at<std::int64_t>(positions, end) - offset_at<std::int64_t>(positions, start);
    return size > 0 && data + size <= data_end ? size : 0;
}

// The chunks point into these arrays' buffers, so no text read from the column may be used after
// this.
Column::~Column()
{
    for (Py_ssize_t i = 0; i < arrays_.size(); ++i) {
        release_imported(arrays_[i]);
    }
}

// Tries the stream method, then the array method, then plain iteration. A missing attribute is no
// error and leaves the method null, while any other failure of the lookup ends the read with its
// exception.
int Column::read(PyObject* source)
{
    // These are iterable too: without this test the str "abc" would be read as a column of three
    // rows.
    if (PyUnicode_Check(source) || PyBytes_Check(source) || PyByteArray_Check(source)) {
        PyErr_Format(PyExc_TypeError, expected_column, Py_TYPE(source)->tp_name);
        return -1;
    }
    PyObject* raw_method;
    if (PyObject_GetOptionalAttrString(source, "__arrow_c_stream__", &raw_method) < 0) {
        return -1;
    }
    PyRef method = PyRef::steal(raw_method);
    if (method) {
        PyRef capsule = PyRef::steal(PyObject_CallNoArgs(method.get()));
        return capsule ? read_stream(capsule.get()) : -1;
    }
    if (PyObject_GetOptionalAttrString(source, "__arrow_c_array__", &raw_method) < 0) {
        return -1;
    }
    method = PyRef::steal(raw_method);
    if (method) {
        PyRef pair = PyRef::steal(PyObject_CallNoArgs(method.get()));
        if (!pair) {
            return -1;
        }
        if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
            PyErr_SetString(PyExc_TypeError, "stem_column(): __arrow_c_array__() must return a (schema, array) pair of capsules");
            return -1;
        }
        // The items are borrowed from the pair, which stays alive until read_array returns.
        return read_array(PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1));
    }
    return read_sequence(source);
}

int Column::read_stream(PyObject* capsule)
{
    // Declared before the schema and the arrays, so it is destroyed after them on every way out.
    Imported<ArrowArrayStream> stream;
    if (take(capsule, stream_capsule_name, stream) < 0) {
        return -1;
    }
    ArrowArrayStream& s = stream.value;
    const auto stream_failed = [&s](int code) {
        // The message belongs to the stream and lasts only until the next call on it, so it is
        // formatted into the exception at once.
        const char* message = s.get_last_error(&s);
        PyErr_Format(PyExc_ValueError, "stem_column() could not read the Arrow stream: %s",
                     message != nullptr ? message : std::strerror(code));
        return -1;
    };
    Imported<ArrowSchema> schema;
    int code = s.get_schema(&s, &schema.value);
    if (code != 0) {
        return stream_failed(code);
    }
    Layout layout;
    if (!strings_layout(schema.value, layout)) {
        return -1;
    }
    for (;;) {
        Imported<ArrowArray> array;
        code = s.get_next(&s, &array.value);
        if (code != 0) {
            return stream_failed(code);
        }
        // A stream signals its end by success together with a released array; an empty chunk, by
        // contrast, still has its callback.
        if (array.value.release == nullptr) {
            return 0;
        }
        if (add_chunk(schema.value, layout, array.value) < 0) {
            return -1;
        }
    }
}

int Column::read_array(PyObject* schema_capsule, PyObject* array_capsule)
{
    Imported<ArrowSchema> schema;
    Imported<ArrowArray> array;
    // If the second capsule fails, the schema already taken is released by its owner on return.
    if (take(schema_capsule, schema_capsule_name, schema) < 0 || take(array_capsule, array_capsule_name, array) < 0) {
        return -1;
    }
    Layout layout;
    if (!strings_layout(schema.value, layout)) {
        return -1;
    }
    return add_chunk(schema.value, layout, array.value);
}

// Checks the array, describes it as a chunk and moves it into the column. Up to the move a failure
// leaves the array with the caller, whose owner releases it.
int Column::add_chunk(const ArrowSchema& schema, Layout layout, ArrowArray& array)
{
    const bool is_struct = std::strcmp(schema.format, "+s") == 0;
    if (array.length < 0 || array.offset < 0) {
        return malformed("a negative length or offset");
    }
    if (is_struct && (array.n_children != 1 || array.children == nullptr || array.children[0] == nullptr)) {
        return malformed("a struct without its one child");
    }
    if (array.n_buffers > 0 && array.buffers == nullptr) {
        return malformed("no buffers");
    }
    const ArrowArray& strings = is_struct ? *array.children[0] : array;
    // A struct's offset applies to its child, which has its own on top.
    const std::int64_t base = is_struct ? array.offset : 0;
    Chunk chunk{};
    chunk.length = array.length;
    chunk.outer = is_struct ? validity_of(array, array.offset) : Validity{nullptr, 0};
    // With a struct offset of 2 and a child offset of 3, row 0 is entry 5 of the child's buffers.
    // The child's validity is read from the same place, the struct's from its own offset.
    chunk.offset = strings.offset + base;
    chunk.inner = validity_of(strings, chunk.offset);
    chunk.layout = layout;
    // The child's length does not include its own offset, so it is compared with the struct's
    // offset plus length. For a plain array both sides are equal.
    if (strings.offset < 0 || strings.length < base + array.length) {
        return malformed("a struct's child shorter than the struct");
    }
    // Views have their variadic buffers, then those buffers' sizes, after the two others.
    if (strings.n_buffers < 3 || (layout != Layout::views && strings.n_buffers != 3) || strings.buffers == nullptr) {
        return malformed("the wrong number of buffers");
    }
    chunk.positions = strings.buffers[1];
    // An empty array may come without these buffers, so null is refused only when there are rows
    // to read.
    if (chunk.length > 0 && chunk.positions == nullptr) {
        return malformed("no offsets or views");
    }
    if (layout == Layout::views) {
        chunk.variadic = reinterpret_cast<const unsigned char* const*>(strings.buffers + 2);
        // Of five buffers, the validity, the views and the sizes take three, which leaves two
        // variadic ones.
        chunk.variadic_count = strings.n_buffers - 3;
        chunk.variadic_sizes = static_cast<const std::int64_t*>(strings.buffers[strings.n_buffers - 1]);
        if (chunk.variadic_count > 0 && chunk.variadic_sizes == nullptr) {
            return malformed("no sizes of the variadic buffers");
        }
    }
    else if (chunk.length > 0) {
        chunk.data = static_cast<const unsigned char*>(strings.buffers[2]);
        // Arrow passes no size for the data buffer, so the offset after the last row serves as its
        // end. With offset 2 and length 3 that is offset number 5. An empty chunk skips this,
        // since it may have no offsets to read.
        const std::int64_t last = chunk.offset + chunk.length;
        const std::int64_t end = layout == Layout::offsets32 ? offset_at<std::int32_t>(chunk.positions, last)
                                                             : offset_at<std::int64_t>(chunk.positions, last);
        if (end < 0 || (end > 0 && chunk.data == nullptr)) {
            return malformed("a negative last offset, or offsets without data");
        }
        chunk.data_end = chunk.data + end;
    }
    // The struct is stored while its callback is still set, and only then is the caller's copy
    // cleared. Should the chunk fail to append afterwards, the column already owns the array and
    // its destructor releases it. Chunks point to what the struct refers to, not to the struct, so
    // it may move as arrays_ grows.
    if (arrays_.append(array) < 0) {
        return -1;
    }
    array.release = nullptr;  // the column's now
    if (chunks_.append(chunk) < 0) {
        return -1;
    }
    rows_ += chunk.length;
    return 0;
}

// Builds the layout of an Arrow large_string column: ["ab", None, "c"] gives the bytes "abc", the
// ends 0, 2, 2, 3 and the validity bits 101.
int Column::read_sequence(PyObject* source)
{
    // A list is read from a copy taken at once (under its lock, where there is no GIL), which no
    // other code can change while it is read; any other iterable becomes a tuple first.
    PyRef items;
    if (PyList_Check(source)) {
        items = PyRef::steal(PyList_GetSlice(source, 0, PY_SSIZE_T_MAX));
    }
    else if (PyTuple_Check(source)) {
        items = PyRef::borrow(source);
    }
    else {
        PyRef iterator = PyRef::steal(PyObject_GetIter(source));
        if (!iterator) {
            // Only a TypeError is reworded as the wrong kind of argument; other exceptions from
            // the object's own iterator method pass through.
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Format(PyExc_TypeError, expected_column, Py_TYPE(source)->tp_name);
            }
            return -1;
        }
        items = PyRef::steal(PySequence_Tuple(iterator.get()));
    }
    if (!items) {
        return -1;
    }
    PyObject* const* item = PySequence_Fast_ITEMS(items.get());
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    // The leading 0 is the start of row 0. The bitmap has at least one byte even for no items, and
    // eight items get two.
    if (ends_.append(0) < 0 || validity_.extend((count + 8) / 8) == nullptr) {
        return -1;
    }
    unsigned char* validity = validity_.data();
    // Starts with each row null; only a str sets its bit below.
    std::memset(validity, 0, static_cast<std::size_t>(validity_.size()));
    for (Py_ssize_t row = 0; row < count; ++row) {
        Py_ssize_t size = 0;
        if (item[row] != Py_None) {
            if (!PyUnicode_Check(item[row])) {
                PyErr_Format(PyExc_TypeError, "stem_column() takes str and None items, not %.200s (item %zd)",
                             Py_TYPE(item[row])->tp_name, row);
                return -1;
            }
            // The UTF-8 belongs to the str, which `items` keeps alive while it is copied. This
            // fails with an exception for a lone surrogate.
            const char* utf8 = PyUnicode_AsUTF8AndSize(item[row], &size);
            if (utf8 == nullptr) {
                return -1;
            }
            if (size > 0) {
                unsigned char* out = bytes_.extend(size);
                if (out == nullptr) {
                    return -1;
                }
                std::memcpy(out, utf8, static_cast<std::size_t>(size));
            }
            validity[row >> 3] |= static_cast<unsigned char>(1u << (row & 7));
        }
        // Appended for None as well, repeating the previous end, so that ends stay one ahead of
        // rows.
        if (ends_.append(bytes_.size()) < 0) {
            return -1;
        }
    }
    // The pointers are taken only now that nothing more is appended, because growing a buffer can
    // move it.
    Chunk chunk{};
    chunk.length = count;
    chunk.inner = {validity_.data(), 0};
    chunk.layout = Layout::offsets64;
    chunk.positions = ends_.data();
    chunk.data = bytes_.data();
    chunk.data_end = bytes_.data() + bytes_.size();
    if (chunks_.append(chunk) < 0) {
        return -1;
    }
    rows_ = count;
    return 0;
}

}  // namespace radikon::columns
