/*
 * Where the protected-mode image that runs the EFI stub lies, for the
 * stub's C++ (efi_stub.h):
 *
 *   uint64_t running_image_start()  the run-time address of entry_32bit
 *   uint64_t stored_image_size()    the bytes of the image's file: from
 *                                   entry_32bit to image_end, the end of
 *                                   the initialised data
 *
 * Both are RIP-relative, so they hold wherever the image was put, above
 * 4 GiB too.
 */
    .text
    .code64

    .globl running_image_start
    .type running_image_start, @function
running_image_start:
    leaq entry_32bit(%rip), %rax
    ret
    .size running_image_start, . - running_image_start

    .globl stored_image_size
    .type stored_image_size, @function
stored_image_size:
    leaq image_end(%rip), %rax
    leaq entry_32bit(%rip), %rdx
    subq %rdx, %rax
    ret
    .size stored_image_size, . - stored_image_size

    .section .note.GNU-stack, "", @progbits
