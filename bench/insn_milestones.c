/*
 * A TCG plugin for QEMU (loaded with -plugin) that counts executed guest
 * instructions in one run and notes the count whenever one of a given set
 * of addresses executes, so that the cost of a boot splits into phases
 * without stopping the guest.
 *
 * Arguments (-plugin file.so,arg=...,arg=...):
 *   out=PATH            where the notes go (text lines)
 *   mark=NAME:ADDR      a milestone: "NAME TOTAL FIRMWARE C1 C2 ..." on each
 *                       execution (the counts so far; C1... the count= ranges)
 *   own=LO:HI           a range of the boot image's code (any number); every
 *                       instruction outside all of them counts as the
 *                       firmware's too
 *   count=NAME:LO:HI    instructions executed in [LO, HI) counted apart
 *                       (reported as "count NAME N" at exit)
 * Addresses are hexadecimal, guest virtual (the boots run identity-mapped).
 *
 * The plugin interface is declared here with the few entries used.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct qemu_info_t qemu_info_t;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 = 0 };
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS = 0 };

extern void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id,
                                                  void (*cb)(qemu_plugin_id_t, struct qemu_plugin_tb*));
extern size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
extern struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
extern uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn* insn);
extern void qemu_plugin_register_vcpu_insn_exec_inline(struct qemu_plugin_insn* insn, enum qemu_plugin_op op,
                                                       void* ptr, uint64_t imm);
extern void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn* insn,
                                                   void (*cb)(unsigned int, void*),
                                                   enum qemu_plugin_cb_flags flags, void* userdata);
extern void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, void (*cb)(qemu_plugin_id_t, void*),
                                           void* userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

enum { max_items = 64 };

struct mark {
    char name[48];
    uint64_t address;
};
struct range {
    char name[48];
    uint64_t low, high;
    uint64_t count;
};

static uint64_t total, firmware;
static struct mark marks[max_items];
static int mark_count;
static struct range own[max_items], counted[max_items];
static int own_count, counted_count;
static FILE* out;

static int is_own(uint64_t pc) {
    for (int i = 0; i < own_count; ++i)
        if (pc >= own[i].low && pc < own[i].high) return 1;
    return 0;
}

static void on_mark(unsigned int vcpu, void* userdata) {
    (void)vcpu;
    const struct mark* m = userdata;
    fprintf(out, "%s %llu %llu", m->name, (unsigned long long)total, (unsigned long long)firmware);
    for (int k = 0; k < counted_count; ++k) fprintf(out, " %llu", (unsigned long long)counted[k].count);
    fputc('\n', out);
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
    (void)id;
    const size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; ++i) {
        struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
        const uint64_t pc = qemu_plugin_insn_vaddr(insn);
        for (int k = 0; k < mark_count; ++k)
            if (marks[k].address == pc)
                qemu_plugin_register_vcpu_insn_exec_cb(insn, on_mark, QEMU_PLUGIN_CB_NO_REGS, &marks[k]);
        qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &total, 1);
        if (!is_own(pc)) qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &firmware, 1);
        for (int k = 0; k < counted_count; ++k)
            if (pc >= counted[k].low && pc < counted[k].high)
                qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, &counted[k].count, 1);
    }
}

static void on_guest_exit(qemu_plugin_id_t id, void* userdata) {
    (void)id;
    (void)userdata;
    for (int k = 0; k < counted_count; ++k)
        fprintf(out, "count %s %llu\n", counted[k].name, (unsigned long long)counted[k].count);
    fprintf(out, "end %llu %llu\n", (unsigned long long)total, (unsigned long long)firmware);
    fclose(out);
}

static int parse_name(const char** s, char* name) {
    const char* colon = strchr(*s, ':');
    if (!colon || colon - *s >= 48) return 0;
    memcpy(name, *s, (size_t)(colon - *s));
    name[colon - *s] = 0;
    *s = colon + 1;
    return 1;
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
                                                               int argc, char** argv) {
    (void)info;
    const char* path = NULL;
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        if (!strncmp(a, "out=", 4)) {
            path = a + 4;
        } else if (!strncmp(a, "mark=", 5) && mark_count < max_items) {
            const char* s = a + 5;
            if (!parse_name(&s, marks[mark_count].name)) return -1;
            marks[mark_count++].address = strtoull(s, NULL, 16);
        } else if (!strncmp(a, "own=", 4) && own_count < max_items) {
            char* end;
            own[own_count].low = strtoull(a + 4, &end, 16);
            if (*end != ':') return -1;
            own[own_count++].high = strtoull(end + 1, NULL, 16);
        } else if (!strncmp(a, "count=", 6) && counted_count < max_items) {
            const char* s = a + 6;
            char* end;
            if (!parse_name(&s, counted[counted_count].name)) return -1;
            counted[counted_count].low = strtoull(s, &end, 16);
            if (*end != ':') return -1;
            counted[counted_count++].high = strtoull(end + 1, NULL, 16);
        } else {
            return -1;
        }
    }
    if (!path || !(out = fopen(path, "w"))) return -1;
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_guest_exit, NULL);
    return 0;
}
