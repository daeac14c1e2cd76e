// Files named on the command line ("initrd=" words), read through the
// firmware's file protocol from the volume the image was loaded from into
// one block of pages, back to back in command-line order.
#include "efi_stub.h"
#include "string_routines.h"

namespace tovak {

namespace {

using namespace uefi;

constexpr uint64_t name_units = 256; // the longest name is one less, then the zero unit
constexpr uint64_t block_alignment = 0x1000;

inline bool is_path_separator(char c) { return c == '/' || c == '\\'; }
inline bool ends_name(char c) { return c == 0 || c == ' ' || c == '\n'; }

// The next name after `from`: past the next occurrence of the word (which
// may lie inside a longer word) and any run of "/" and "\". Null when the
// word does not occur again.
const char* next_name(const char* from, const char* word, uint64_t word_length) {
    const char* p = find_substring(from, word);
    if (p == nullptr) return nullptr;
    p += word_length;
    while (is_path_separator(*p)) ++p;
    return p;
}

} // namespace

uint64_t open_boot_volume(uint64_t loaded_image, uint64_t* root) {
    const uint64_t device = read_firmware_word(loaded_image, loaded_image_device_handle);
    uint64_t file_system = 0;
    uint64_t status = handle_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system);
    if (status != EFI_SUCCESS) {
        firmware_print("Failed to handle fs_proto\n");
        return status;
    }
    uint64_t directory = 0;
    status = firmware_open_volume(file_system, &directory);
    if (status != EFI_SUCCESS) {
        firmware_print("Failed to open volume\n");
        return status;
    }
    *root = directory;
    return EFI_SUCCESS;
}

uint64_t open_file_and_size(uint64_t directory, const char16_t* name, uint64_t* file_out,
                            uint64_t* size_out) {
    uint64_t file = 0;
    // The file routines run on the image path only, which 64-bit firmware
    // starts; on 32-bit firmware the Open call cannot be made (EFI_UNSUPPORTED).
    uint64_t status = firmware_file_open(directory, name, &file);
    if (status != EFI_SUCCESS) {
        firmware_print("Failed to open file: ");
        firmware_print_utf16(name);
        firmware_print("\n");
        return status;
    }
    *file_out = file;

    uint64_t info_size = 0;
    status = firmware_file_info(file, &info_size, 0);
    if (status != EFI_BUFFER_TOO_SMALL) {
        firmware_print("Failed to get file info size\n");
        firmware_file_close(file);
        // A probe without a buffer cannot succeed; firmware that says so
        // has told us no size.
        return status == EFI_SUCCESS ? EFI_PROTOCOL_ERROR : status;
    }
    for (;;) {
        uint64_t info = 0;
        status = allocate_pool(info_size, &info);
        if (status != EFI_SUCCESS) {
            firmware_print("Failed to alloc mem for file info\n");
            firmware_file_close(file);
            return status;
        }
        status = firmware_file_info(file, &info_size, info);
        if (status == EFI_BUFFER_TOO_SMALL) { // the firmware has raised info_size
            free_pool(info);
            continue;
        }
        if (status != EFI_SUCCESS) {
            free_pool(info);
            firmware_print("Failed to get initrd info\n");
            firmware_file_close(file);
            return status;
        }
        const uint64_t file_size = read_u64(info + file_info_file_size);
        const uint64_t attributes = read_u64(info + file_info_attribute);
        free_pool(info);
        // A name can open a directory ("." or a folder on the volume), and
        // its FileSize is no sign of one: 0 for some (nothing would be
        // loaded, and nothing said), the bytes of its entries for others.
        // Unsupported is the file protocol's own answer for what a
        // directory cannot do.
        if ((attributes & EFI_FILE_DIRECTORY) != 0) {
            firmware_print("EFI stub: ERROR: Failed to read file: ");
            firmware_print_utf16(name);
            firmware_print(" is a directory\n");
            firmware_file_close(file);
            return EFI_UNSUPPORTED;
        }
        *size_out = file_size;
        return EFI_SUCCESS;
    }
}

namespace {

// What load_option_files holds once it has taken the list, and so what it
// gives back when it ends.
struct file_load {
    uint64_t list = 0; // pool: one entry per name
    option_file_entry* files = nullptr;
    uint64_t count = 0;
    uint64_t first_open = 0; // files[first_open, opened) are open
    uint64_t opened = 0;
    uint64_t total = 0; // bytes of all files
    uint64_t block = 0; // the pages for them, once claimed
};

// Counting pass: a name runs to a blank, a line feed or the end of the
// line, and may be empty.
uint64_t count_names(const char* line, const char* word, uint64_t word_length) {
    uint64_t count = 0;
    for (const char* p = line; (p = next_name(p, word, word_length)) != nullptr;) {
        while (!ends_name(*p)) ++p;
        ++count;
        if (*p == 0) break;
    }
    return count;
}

// Opening pass: each name in turn, opened on the image's volume and sized.
// The root directory is closed once the last file is open (or the pass
// fails); nothing reads it afterwards.
uint64_t open_named_files(file_load* load, uint64_t loaded_image, const char* line,
                          const char* word, uint64_t word_length) {
    uint64_t root = 0;
    const char* p = line;
    for (uint64_t i = 0; i < load->count; ++i) {
        p = next_name(p, word, word_length);
        char16_t name[name_units];
        uint64_t n = 0;
        for (; n < name_units - 1 && !ends_name(*p); ++p)
            name[n++] = *p == '/' ? u'\\' : char16_t(int16_t(int8_t(*p)));
        name[n] = 0;

        if (i == 0) {
            const uint64_t status = open_boot_volume(loaded_image, &root);
            if (status != EFI_SUCCESS) return status;
        }
        uint64_t file = 0, file_size = 0;
        const uint64_t status = open_file_and_size(root, name, &file, &file_size);
        if (status != EFI_SUCCESS) {
            firmware_file_close(root);
            return status;
        }
        load->files[i].option_file_handle = file;
        load->files[i].option_file_size = file_size;
        load->opened = i + 1;
        load->total += file_size;
    }
    firmware_file_close(root);
    return EFI_SUCCESS;
}

// One block of pages for all files, ending at or below the ceiling.
uint64_t claim_block(file_load* load, uint64_t ceiling) {
    uint64_t block = 0;
    const uint64_t status = allocate_high(load->total, block_alignment, &block, ceiling);
    if (status != EFI_SUCCESS) {
        firmware_print("EFI stub: ERROR: Failed to alloc highmem for files\n");
        return status;
    }
    load->block = block;
    if (load->total > ceiling || block > ceiling - load->total) {
        firmware_print("EFI stub: ERROR: We've run out of free low memory\n");
        return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
}

// Reading pass: the destination runs on from file to file, never
// realigned, by what each read returned; each file is closed once read.
uint64_t read_files(file_load* load) {
    uint64_t destination = load->block;
    for (uint64_t j = 0; j < load->count; ++j) {
        const uint64_t file = load->files[j].option_file_handle;
        uint64_t remaining = load->files[j].option_file_size;
        while (remaining != 0) {
            const uint64_t request = remaining < file_read_chunk ? remaining : file_read_chunk;
            uint64_t got = request;
            uint64_t status = firmware_file_read(file, &got, destination);
            // A read that returns nothing before the file's size is reached
            // would never end; more than was asked would run past the block.
            if (status == EFI_SUCCESS && (got == 0 || got > request))
                status = got == 0 ? EFI_END_OF_FILE : EFI_BAD_BUFFER_SIZE;
            if (status != EFI_SUCCESS) {
                firmware_print("EFI stub: ERROR: Failed to read file\n");
                return status;
            }
            destination += got;
            remaining -= got;
        }
        firmware_file_close(file);
        load->first_open = j + 1;
    }
    return EFI_SUCCESS;
}

// The one way out once the list is taken: after a failure the block goes
// back; every file still open is closed; the list is freed.
void release(const file_load& load, uint64_t status) {
    if (status != EFI_SUCCESS && load.block != 0) free_page_range(load.total, load.block);
    for (uint64_t i = load.first_open; i < load.opened; ++i)
        firmware_file_close(load.files[i].option_file_handle);
    free_pool(load.list);
}

} // namespace

uint64_t load_option_files(uint64_t loaded_image, const char* line, const char* word,
                           uint64_t ceiling, uint64_t* address, uint64_t* size) {
    if (address == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
    *address = 0;
    *size = 0;
    if (line == nullptr || *line == 0) return EFI_SUCCESS;
    const uint64_t word_length = string_length(word);
    const uint64_t count = count_names(line, word, word_length);
    if (count == 0) return EFI_SUCCESS;

    file_load load;
    load.count = count;
    uint64_t status = allocate_pool(count * sizeof(option_file_entry), &load.list);
    if (status != EFI_SUCCESS) {
        firmware_print("EFI stub: ERROR: Failed to alloc mem for file handle list\n");
        return status;
    }
    load.files = hw::phys_ptr<option_file_entry>(load.list);

    status = open_named_files(&load, loaded_image, line, word, word_length);
    // Files that are all empty need no block and no read.
    if (status == EFI_SUCCESS && load.total != 0) {
        status = claim_block(&load, ceiling);
        if (status == EFI_SUCCESS) status = read_files(&load);
    }
    release(load, status);
    if (status != EFI_SUCCESS) return status;
    *address = load.block;
    *size = load.total;
    return EFI_SUCCESS;
}

} // namespace tovak
