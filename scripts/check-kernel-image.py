#!/usr/bin/env python3
"""Checks the kernel driver's built image (x86-64 PE) for what its link cannot promise.

  - Every call of a kernel routine that reports failure by raising an exception lies inside an
    __except scope: the calling function's unwind information (.pdata/.xdata) names
    __C_specific_handler, and one scope of its table holds both the call and its return address
    (the address the unwinder reports for the frame). A tail jump to such a routine, or its
    address loaded into a register, fails the check: neither can be followed to a scope.
  - The image imports from ntoskrnl.exe, usbd.sys and portcls.sys only.
  - The image is a native WDM driver (the flag a Windows linker sets for a WDM driver).

Instructions come from the toolchain's objdump; the image itself is read here. Code outside every
function's unwind range is taken for import thunks. Symbols are not needed (they only name the
functions in the report). An imported raising routine with no use found fails too: the
disassembly was then not understood.

  check-kernel-image.py OBJDUMP IMAGE
Exits 1 with one line per fault, 0 with a summary.
"""
import re
import struct
import subprocess
import sys

# Kernel routines that report a failure by raising: the probes of a caller's range, the locking
# of a caller's pages and charging the caller's quota.
RAISING_ROUTINES = {
    "MmProbeAndLockPages",
    "MmProbeAndLockProcessPages",
    "MmProbeAndLockSelectedPages",
    "ProbeForRead",
    "ProbeForWrite",
    "ExAllocatePoolWithQuota",
    "ExAllocatePoolWithQuotaTag",
}
ALLOWED_DLLS = {"ntoskrnl.exe", "usbd.sys", "portcls.sys"}
SCOPE_HANDLER = "__C_specific_handler"

IMAGE_DLLCHARACTERISTICS_WDM_DRIVER = 0x2000
IMAGE_SUBSYSTEM_NATIVE = 1
UNW_FLAG_EHANDLER = 0x1
UNW_FLAG_CHAININFO = 0x4


class ImageError(Exception):
    pass


class Image:
    """The parts of a PE32+ image the checks read."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ImageError("not a PE image (no MZ header)")
        pe = self.u32(0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise ImageError("not a PE image (no PE signature)")
        coff = pe + 4
        machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, coff)
        if machine != 0x8664:
            raise ImageError("not an x86-64 image (machine 0x%x)" % machine)
        optional = coff + 20
        if self.u16(optional) != 0x20B:
            raise ImageError("not a PE32+ image")
        self.image_base = struct.unpack_from("<Q", data, optional + 24)[0]
        self.subsystem = self.u16(optional + 68)
        self.dll_characteristics = self.u16(optional + 70)
        directories = self.u32(optional + 108)
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(directories)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            name, vsize, rva, raw_size, raw_offset = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((name.rstrip(b"\0").decode("ascii", "replace"), rva, max(vsize, raw_size),
                                  raw_offset, raw_size))

    def u16(self, offset):
        return struct.unpack_from("<H", self.data, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.data, offset)[0]

    def offset(self, rva):
        for _, start, size, raw_offset, raw_size in self.sections:
            if start <= rva < start + size:
                if rva - start >= raw_size:
                    raise ImageError("RVA 0x%x lies in uninitialised data" % rva)
                return raw_offset + rva - start
        raise ImageError("RVA 0x%x lies in no section" % rva)

    def rva32(self, rva):
        return self.u32(self.offset(rva))

    def string(self, rva):
        start = self.offset(rva)
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode("ascii", "replace")

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def imports(self):
        """{IAT slot RVA: (dll, routine)}; routines imported by ordinal are named '#n'."""
        slots = {}
        rva, size = self.directory(1)
        while size:
            lookup, _, _, name, iat = struct.unpack_from("<IIIII", self.data, self.offset(rva))
            if name == 0 and iat == 0:
                break
            dll = self.string(name)
            table = lookup or iat
            i = 0
            while True:
                entry = struct.unpack_from("<Q", self.data, self.offset(table + 8 * i))[0]
                if entry == 0:
                    break
                routine = "#%d" % (entry & 0xFFFF) if entry >> 63 else self.string((entry & 0x7FFFFFFF) + 2)
                slots[iat + 8 * i] = (dll, routine)
                i += 1
            rva += 20
        return slots

    def functions(self):
        """The .pdata entries, sorted: (begin RVA, end RVA, unwind information RVA)."""
        rva, size = self.directory(3)
        entries = []
        for i in range(size // 12):
            entries.append(struct.unpack_from("<III", self.data, self.offset(rva + 12 * i)))
        return sorted(entries)

    def handler(self, unwind):
        """The exception handler of unwind information (the chain followed to its primary
        entry): (handler RVA, language data RVA), or None when it names none."""
        for _ in range(32):
            header = self.data[self.offset(unwind)]
            flags = header >> 3
            codes = self.data[self.offset(unwind) + 2]
            after = unwind + 4 + 2 * (codes + (codes & 1))
            if flags & UNW_FLAG_CHAININFO:
                unwind = self.rva32(after + 8)
                continue
            if flags & UNW_FLAG_EHANDLER:
                return self.rva32(after), after + 4
            return None
        raise ImageError("unwind information chained too deep at RVA 0x%x" % unwind)

    def scopes(self, table):
        """A __C_specific_handler scope table: (begin, end, filter, jump target) RVAs."""
        count = self.rva32(table)
        if count > 4096:
            raise ImageError("scope table at RVA 0x%x claims %d entries" % (table, count))
        return [struct.unpack_from("<IIII", self.data, self.offset(table + 4 + 16 * i)) for i in range(count)]


INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
FUNCTION_LABEL = re.compile(r"^([0-9a-f]+) <(.+)>:$")
COMMENT_ADDRESS = re.compile(r"#\s*(?:0x)?([0-9a-f]+)")
DIRECT_TARGET = re.compile(r"^(?:0x)?([0-9a-f]+)(?:\s+<.*>)?$")
PREFIXES = {"lock", "rep", "repz", "repnz", "repe", "repne", "notrack", "bnd", "data16", "addr32", "cs", "ds",
            "es", "fs", "gs", "ss"}


def disassemble(objdump, path, image):
    """(RVA, mnemonic, operands, memory or target RVA or None, next RVA) per instruction of
    the code, and {RVA: symbol} of the function labels objdump printed."""
    result = subprocess.run([objdump, "-d", "-w", "--no-show-raw-insn", path], capture_output=True, text=True)
    if result.returncode != 0:
        raise ImageError("objdump failed: " + result.stderr.strip())
    instructions = []
    labels = {}
    for line in result.stdout.splitlines():
        label = FUNCTION_LABEL.match(line)
        if label:
            labels[int(label.group(1), 16) - image.image_base] = label.group(2)
            continue
        match = INSTRUCTION.match(line)
        if not match:
            continue
        rva = int(match.group(1), 16) - image.image_base
        text = match.group(2).split("#")[0].strip()
        words = text.split(None, 1)
        while words and (words[0] in PREFIXES or words[0].startswith("rex")):
            words = words[1].split(None, 1) if len(words) > 1 else []
        if not words:
            continue
        mnemonic = words[0]
        operands = words[1].strip() if len(words) > 1 else ""
        address = None
        comment = COMMENT_ADDRESS.search(match.group(2))
        if "(%rip)" in operands and comment:
            address = int(comment.group(1), 16) - image.image_base
        elif mnemonic.startswith(("call", "jmp")) and not operands.startswith("*"):
            direct = DIRECT_TARGET.match(operands)
            if direct:
                address = int(direct.group(1), 16) - image.image_base
        instructions.append([rva, mnemonic, operands, address, None])
    for current, following in zip(instructions, instructions[1:]):
        current[4] = following[0]
    return instructions, labels


def containing(functions, rva):
    low, high = 0, len(functions)
    while low < high:
        middle = (low + high) // 2
        if functions[middle][1] <= rva:
            low = middle + 1
        else:
            high = middle
    if low < len(functions) and functions[low][0] <= rva < functions[low][1]:
        return functions[low]
    return None


def check(objdump, path):
    with open(path, "rb") as f:
        image = Image(f.read())
    faults = []

    slots = image.imports()
    dlls = sorted({dll for dll, _ in slots.values()}, key=str.lower)
    for dll in dlls:
        if dll.lower() not in ALLOWED_DLLS:
            faults.append("imports from %s (only %s are allowed)" % (dll, ", ".join(sorted(ALLOWED_DLLS))))
    if image.subsystem != IMAGE_SUBSYSTEM_NATIVE:
        faults.append("subsystem %d is not native" % image.subsystem)
    if not image.dll_characteristics & IMAGE_DLLCHARACTERISTICS_WDM_DRIVER:
        faults.append("not marked a WDM driver (DllCharacteristics 0x%04x)" % image.dll_characteristics)

    functions = image.functions()
    instructions, labels = disassemble(objdump, path, image)
    label_rvas = sorted(labels)

    def where(rva):
        low, high = 0, len(label_rvas)
        while low < high:
            middle = (low + high) // 2
            if label_rvas[middle] <= rva:
                low = middle + 1
            else:
                high = middle
        name = labels[label_rvas[low - 1]] + "+0x%x" % (rva - label_rvas[low - 1]) if low else "?"
        return "0x%x (%s)" % (image.image_base + rva, name)

    # Import thunks: a jump through an import slot outside every function's unwind range.
    thunks = {}
    for rva, mnemonic, operands, address, _ in instructions:
        if mnemonic.startswith("jmp") and operands.startswith("*") and address in slots:
            if containing(functions, rva) is None:
                thunks[rva] = slots[address]

    def raising(address):
        for table in (slots, thunks):
            if address in table and table[address][1] in RAISING_ROUTINES:
                return table[address][1]
        return None

    if not functions or not instructions:
        faults.append("no unwind information or no code found: the image or the disassembly was not understood")
    guarded = []
    used = set()
    for rva, mnemonic, operands, address, next_rva in instructions:
        routine = raising(address) if address is not None else None
        if routine is None or rva in thunks:
            continue
        used.add(routine)
        if not mnemonic.startswith("call"):
            kind = "jumps to" if mnemonic.startswith("jmp") else "takes the address of"
            faults.append("%s %s %s: no exception guard can hold it" % (where(rva), kind, routine))
            continue
        function = containing(functions, rva)
        if function is None:
            faults.append("%s calls %s outside any function with unwind information" % (where(rva), routine))
            continue
        handler = image.handler(function[2])
        if handler is None:
            faults.append("%s calls %s in a function whose unwind information names no exception handler"
                          % (where(rva), routine))
            continue
        handler_rva, language_data = handler
        if thunks.get(handler_rva, ("", ""))[1] != SCOPE_HANDLER:
            faults.append("%s calls %s in a function whose handler (0x%x) is not %s"
                          % (where(rva), routine, image.image_base + handler_rva, SCOPE_HANDLER))
            continue
        covered = [s for s in image.scopes(language_data) if s[0] <= rva and next_rva is not None
                   and next_rva < s[1] and s[3] != 0]
        if not covered:
            faults.append("%s calls %s outside every __except scope of its function" % (where(rva), routine))
            continue
        guarded.append("%s in %s" % (routine, where(rva)))

    # An imported raising routine that nothing seems to use means the disassembly was misread.
    for dll, routine in sorted(set(slots.values())):
        if routine in RAISING_ROUTINES and routine not in used:
            faults.append("imports %s from %s but no use of it was found" % (routine, dll))

    if faults:
        for fault in faults:
            print("check-kernel-image: %s: %s" % (path, fault))
        return 1
    print("check-kernel-image: %s: imports %s; native WDM driver; %d call(s) of raising routines, each in an "
          "__except scope: %s" % (path, ", ".join(dlls), len(guarded), "; ".join(guarded) or "none"))
    return 0


def main(argv):
    if len(argv) != 3:
        print("usage: check-kernel-image.py OBJDUMP IMAGE", file=sys.stderr)
        return 2
    try:
        return check(argv[1], argv[2])
    except (ImageError, OSError, struct.error, IndexError, ValueError) as error:
        print("check-kernel-image: %s: %s" % (argv[2], error))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
