"""Many writes, garbage cycles, threads and interpreter exit: nothing leaks, crashes or gets lost."""

import asyncio
import gc
import re
import textwrap
import threading

import pytest

from conftest import (
    COMMAND_UUID,
    OTHER_UUID,
    WRITE_PATHS,
    SuspendsOnce,
    assert_leaves_nothing,
    collect_after_the_warning_record,
    installed_bleak,
    run_python,
)

WRITES = 100_000


@pytest.mark.parametrize("path", WRITE_PATHS, ids=lambda f: f.__name__)
def test_many_writes_leave_nothing_behind(patched_writes, path):
    writes = patched_writes(SuspendsOnce)
    # A thousand writes fill the caches and free lists; a leak of one block per write would then
    # show as a hundred thousand blocks.
    assert_leaves_nothing(lambda n: path(writes, n), writes.watched(), times=WRITES, warm_up=1000,
                          max_new_blocks=1000)


def test_apply_reset_cycles_leave_nothing_behind(mod, fake_bleak):
    cls = fake_bleak.BleakClient
    orig_write = cls.write_gatt_char
    targets = {COMMAND_UUID}

    def cycles(n):
        for _ in range(n):
            mod.apply(targets)
            mod.reset()

    # Each replacement made and freed takes a reference to the module's function type and gives it back.
    assert_leaves_nothing(cycles, [orig_write, targets, cls, type(mod.apply)], times=10_000, warm_up=100,
                          max_new_blocks=1000)
    assert cls.write_gatt_char is orig_write


# --- garbage cycles ---------------------------------------------------------------------------------


def test_cycles_are_collected(mod, fake_bleak):
    mod.apply()
    client = fake_bleak.BleakClient()
    holder = []
    self_holding = client.write_gatt_char(COMMAND_UUID, holder)
    holder.append(self_holding)
    client.pending = [client.write_gatt_char(COMMAND_UUID, b""), client.write_gatt_char(OTHER_UUID, b"")]
    patched = fake_bleak.BleakClient.write_gatt_char
    patched.__dict__["itself"] = patched
    patched.__defaults__ = (patched,)
    # Not weak references: the collector clears those even for objects it then fails to free.
    watched = {(id(obj), type(obj)) for obj in (self_holding, client.pending[0], client, patched)}
    mod.reset()
    del self_holding, holder, client, patched
    with pytest.warns(RuntimeWarning, match="was never awaited") as caught:
        gc.collect()
    collect_after_the_warning_record(caught)
    assert watched.isdisjoint((id(obj), type(obj)) for obj in gc.get_objects())


# --- threads ------------------------------------------------------------------------------------------


def test_writes_from_eight_threads_arrive_once_each(mod):
    installed_bleak()
    from simulated_peripheral import COMMAND_CHAR_UUID, DATA_CHAR_UUID, simulated_client

    per_thread = 10_000
    logs = [[] for _ in range(8)]
    errors = []

    async def burst(log):
        async with simulated_client(log, ack_delay=0) as client:
            for n in range(per_thread):
                await client.write_gatt_char(COMMAND_CHAR_UUID if n % 2 else DATA_CHAR_UUID, n.to_bytes(2, "big"))

    def worker(log):
        try:
            asyncio.run(burst(log))
        except BaseException as exc:  # noqa: BLE001 - reported to the main thread
            errors.append(exc)

    mod.reset()
    mod.apply()
    try:
        threads = [threading.Thread(target=worker, args=(log,)) for log in logs]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        mod.reset()
    assert errors == []
    for log in logs:
        assert sorted(int.from_bytes(w.data, "big") for w in log) == list(range(per_thread))
        assert {(w.uuid, w.response) for w in log} == {(COMMAND_CHAR_UUID, False), (DATA_CHAR_UUID, True)}


def test_writes_in_flight_during_reset_finish_through_their_installation(mod, install_patch):
    arrived = []
    release = threading.Event()

    async def unpatched(self, char_specifier, data, response=None):
        while not release.is_set():
            await asyncio.sleep(0.001)
        arrived.append((data, response))

    client = install_patch(unpatched)
    started = threading.Event()

    async def writes():
        in_flight = [asyncio.ensure_future(client.write_gatt_char(COMMAND_UUID, n, True)) for n in range(50)]
        await asyncio.sleep(0.01)
        started.set()
        await asyncio.gather(*in_flight)
        await client.write_gatt_char(COMMAND_UUID, "after", True)

    writer = threading.Thread(target=asyncio.run, args=(writes(),))
    writer.start()
    assert started.wait(10)
    mod.reset()
    assert type(client).write_gatt_char is unpatched
    release.set()
    writer.join(10)
    assert not writer.is_alive()
    assert sorted(arrived[:-1]) == [(n, False) for n in range(50)]
    assert arrived[-1] == ("after", True)


# --- interpreter exit ---------------------------------------------------------------------------------


def test_coroutines_alive_at_exit_end_quietly():
    result = run_python(
        """
        import sys, types
        class BleakClient:
            async def write_gatt_char(self, char_specifier, data, response=None):
                await types.coroutine(lambda: (yield))()
        sys.modules["bleak"] = types.SimpleNamespace(BleakClient=BleakClient)
        from sensor import bleak_no_ack_patch
        bleak_no_ack_patch.apply()
        client = BleakClient()
        pending = client.write_gatt_char("f000ffe1-0451-4000-b000-000000000000", b"")
        suspended = client.write_gatt_char("x", b"")
        suspended.send(None)
        finished = client.write_gatt_char("x", b"")
        finished.send(None)
        try:
            finished.send(None)
        except StopIteration:
            pass
        client.cycle = [client.write_gatt_char("x", b""), client]
        awaiting = suspended.__await__()
        """
    )
    assert result.stdout == ""
    # Like the interpreter's own coroutines, the never-awaited ones say so, and nothing else is said.
    native = run_python(
        """
        async def patched_write():
            pass
        pending = patched_write()
        """
    )
    assert set(result.stderr.splitlines()) == set(
        native.stderr.replace("'patched_write'", "'apply.<locals>.patched_write'").splitlines())


# --- deep re-entry ------------------------------------------------------------------------------------

DEEP_CHAIN = """
    import sys, types, warnings
    events = []

    class Pending:
        def __await__(self):
            return self
        def __iter__(self):
            return self
        def __next__(self):
            return "tick"
        def throw(self, exc):
            events.append("throw")
            raise exc
        def close(self):
            events.append("close")

    class BleakClient:
        depth = 0
        # Each unpatched write starts the next patched one, down to {levels} levels.
        def write_gatt_char(self, char_specifier, data, response=None):
            BleakClient.depth += 1
            if BleakClient.depth >= {levels}:
                return Pending()
            return BleakClient.write_gatt_char(self, char_specifier, data, response)

    sys.modules["bleak"] = types.SimpleNamespace(BleakClient=BleakClient)
    from sensor import bleak_no_ack_patch
    bleak_no_ack_patch.apply(None)
    client = BleakClient()

    def deeper(n, then):
        return then() if n == 0 else deeper(n - 1, then)

    coro = client.write_gatt_char("x", b"")
    try:
        coro.send(None)
        print("started")
    except RecursionError as error:
        print("RecursionError:", error)

    def teardown():
        global coro
        if "{teardown}" == "close":
            coro.close()
        elif "{teardown}" == "throw":
            try:
                coro.throw(KeyError("k"))
            except (KeyError, RuntimeError):
                pass
        else:
            del coro

    # From deeper down than the chain was started: closing it must not need more depth.
    deeper(300, teardown)
    print(events)
"""


@pytest.mark.parametrize("teardown", ["close", "throw", "del"])
@pytest.mark.parametrize("levels, started", [(400, True), (100_000, False)], ids=["within-limit", "beyond-limit"])
def test_deep_chains_of_patched_writes_start_or_refuse_and_tear_down_cleanly(levels, started, teardown):
    result = run_python(DEEP_CHAIN.format(levels=levels, teardown=teardown))
    lines = result.stdout.splitlines()
    if started:
        # The innermost awaited object is reached exactly once, whichever way the chain ends.
        assert lines == ["started", "['throw']" if teardown == "throw" else "['close']"]
    else:
        assert lines == ["RecursionError: maximum recursion depth exceeded", "[]"]
    assert result.stderr == ""


# The ways a chain's coroutine is resumed, and the tail of a reproducer that resumes `coro` so in a
# thread with a small stack and prints how that ended.
RESUMPTIONS = {"send": "coro.send(None)", "close": "coro.close()", "throw": 'coro.throw(KeyError("thrown"))',
               "del": "del coro"}
RESUME_IN_A_SMALL_THREAD = """
    seen = []

    def resume():
        global coro
        try:
            {resume}
            seen.append("ended")
        except StopIteration as stop:
            seen.append(stop.value)
        except BaseException as error:
            seen.append(f"{{type(error).__name__}}: {{error}}")

    threading.stack_size({stack_kib} * 1024)
    thread = threading.Thread(target=resume)
    thread.start()
    thread.join()
    print(seen)
    # Whatever a low stack made the module keep is let go by the next write made with the stack
    # clear, if not before: then no coroutine of the chain is left.
    import gc
    globals().pop("coro", None)
    BleakClient().write_gatt_char("x", 0).close()
    gc.collect()
    print(sum(isinstance(obj, types.CoroutineType) or type(obj).__name__ == "coroutine" for obj in gc.get_objects()))
"""

# Each level's unpatched method is an `async def` awaiting the next level's write, so that every
# resumption enters the interpreter again from C; the chain is started in the main thread and
# resumed in a thread with a small stack.
SMALL_STACK_CHAIN = """
    import sys, threading, types
    from reference import patched_write_for

    @types.coroutine
    def pending():
        yield "tick"
        return "bottom"

    class BleakClient:
        async def write_gatt_char(self, char_specifier, data, response=None):
            if data == 0:
                return await pending()
            return await self.write_gatt_char(char_specifier, data - 1, response)

    sys.modules["bleak"] = types.SimpleNamespace(BleakClient=BleakClient)
    if {patched}:
        from sensor import bleak_no_ack_patch
        bleak_no_ack_patch.apply(None)
    else:
        BleakClient.write_gatt_char = patched_write_for(None, BleakClient.write_gatt_char)
    coro = BleakClient().write_gatt_char("x", {levels})
    coro.send(None)
""" + RESUME_IN_A_SMALL_THREAD
# The module's text, or from 3.14 on the interpreter's own for its stack.
RECURSION_ERROR = re.compile(r"RecursionError: (maximum recursion depth exceeded|Stack overflow \(used \d+ kB\))"
                             r"( while calling a Python object)?")
# What may be reported while a chain is freed: RecursionErrors of closes that could not go deeper.
UNRAISABLE_RECURSION = re.compile(r"(Exception ignored (in|while).*|Traceback \(most recent call last\):|"
                                  + RECURSION_ERROR.pattern + r"|  .*)")


# How each resumption ends when the whole chain is reached.
REACHED_THE_BOTTOM = {"send": "bottom", "close": "ended", "throw": "KeyError: 'thrown'", "del": "ended"}


@pytest.mark.parametrize("stack_kib", [256, 128])
@pytest.mark.parametrize("resume", REACHED_THE_BOTTOM)
def test_chains_resumed_in_a_small_thread_stack_end_as_python_or_in_recursion_error(resume, stack_kib):
    # The interpreter does not measure the C stack before 3.14: each resumption does.
    ours, python = (run_python(SMALL_STACK_CHAIN.format(patched=patched, levels=490, resume=RESUMPTIONS[resume],
                                                        stack_kib=stack_kib), check=patched)
                    for patched in (True, False))
    seen, left = ours.stdout.splitlines()
    seen, left = eval(seen)[0], int(left)  # noqa: S307 - printed by the reproducer
    assert left == 0
    assert seen == REACHED_THE_BOTTOM[resume] or RECURSION_ERROR.fullmatch(seen)
    # The interpreter's own coroutines overflow some of these stacks (3.11 on send, 3.13 on close):
    # where they do not, they reach the bottom.
    if python.returncode == 0:
        assert (python.stdout, python.stderr) == (f"[{REACHED_THE_BOTTOM[resume]!r}]\n0\n", "")
    # A close that could not go deeper may be reported by a finaliser, as a RecursionError.
    assert all(UNRAISABLE_RECURSION.fullmatch(line) for line in ours.stderr.splitlines())


def test_a_wrapper_that_reenters_the_patch_gets_recursion_error():
    result = run_python(
        """
        import asyncio, sys, types
        class BleakClient:
            def write_gatt_char(self, char_specifier, data, response=None):
                return BleakClient.write_gatt_char(self, char_specifier, data, response)
        sys.modules["bleak"] = types.SimpleNamespace(BleakClient=BleakClient)
        from sensor import bleak_no_ack_patch
        bleak_no_ack_patch.apply(None)
        try:
            asyncio.run(BleakClient().write_gatt_char("x", b""))
        except RecursionError:
            print("RecursionError")
        """
    )
    assert (result.stdout, result.stderr) == ("RecursionError\n", "")


NESTED_CHAIN_IN_A_SMALL_THREAD = """
    import sys, threading, types
    sys.setrecursionlimit(10**6)

    @types.coroutine
    def pending():
        yield "tick"
        return "bottom"

    class BleakClient:
        depth = 0
        def write_gatt_char(self, char_specifier, data, response=None):
            BleakClient.depth += 1
            if BleakClient.depth == 1400:  # within 3.12's C-call limit
                return pending()
            return BleakClient.write_gatt_char(self, char_specifier, data, response)

    sys.modules["bleak"] = types.SimpleNamespace(BleakClient=BleakClient)
    from sensor import bleak_no_ack_patch
    bleak_no_ack_patch.apply(None)
    coro = BleakClient().write_gatt_char("x", b"")
    coro.send(None)
""" + RESUME_IN_A_SMALL_THREAD


@pytest.mark.parametrize("stack_kib", [256, 128])
@pytest.mark.parametrize("resume", RESUMPTIONS)
def test_nested_chains_started_deep_and_resumed_in_a_small_thread_end_cleanly(resume, stack_kib):
    # One coroutine resumes, throws into or closes the next directly, nesting C calls that no
    # interpreter frame stands between (3.14 measures the stack only where the module asks it to).
    result = run_python(NESTED_CHAIN_IN_A_SMALL_THREAD.format(resume=RESUMPTIONS[resume], stack_kib=stack_kib))
    seen, left = result.stdout.splitlines()
    seen, left = eval(seen)[0], int(left)  # noqa: S307 - printed by the reproducer
    assert left == 0
    assert seen == REACHED_THE_BOTTOM[resume] or RECURSION_ERROR.fullmatch(seen)
    assert all(UNRAISABLE_RECURSION.fullmatch(line) for line in result.stderr.splitlines())


def test_nested_writes_under_a_raised_limit_end_where_the_interpreter_counts_c_calls():
    # Each unpatched write returns the next patched write, so that one coroutine resumes the next
    # directly, nesting C calls with no frame between them. With the limit of frames raised out of
    # the way, the C-call limit ends the chain (where 3.12 and 3.13 count C calls on their own, at
    # the depth where the interpreter's own nested repr() meets it), or else the stack does.
    result = run_python(
        """
        import sys, types
        sys.setrecursionlimit(10**6)
        class BleakClient:
            depth = 0
            def write_gatt_char(self, char_specifier, data, response=None):
                BleakClient.depth += 1
                if BleakClient.depth == 200_000:
                    return None
                return BleakClient.write_gatt_char(self, char_specifier, data, response)
        sys.modules["bleak"] = types.SimpleNamespace(BleakClient=BleakClient)
        from sensor import bleak_no_ack_patch
        bleak_no_ack_patch.apply(None)
        try:
            BleakClient().write_gatt_char("x", b"").send(None)
        except RecursionError:
            print(BleakClient.depth)

        def repr_fails(depth):
            nested = []
            for _ in range(depth):
                nested = [nested]
            try:
                repr(nested)
            except RecursionError:
                return True
            return False

        if (3, 12) <= sys.version_info < (3, 14):
            low, high = 1, 200_000
            while low < high:
                middle = (low + high) // 2
                low, high = (low, middle) if repr_fails(middle) else (middle + 1, high)
            print(low)
        """
    )
    depths = [int(line) for line in result.stdout.split()]
    assert result.stderr == "" and depths[0] < 200_000
    if len(depths) == 2:
        assert abs(depths[0] - depths[1]) < 10


# The unpatched method at the bottom of a chain: what it returns is not awaitable, so the chain
# fails with TypeError unless it meets the limit first.
BOTTOMS = {
    "def": """
        def write_gatt_char(self, char_specifier, data, response=None):
            return object()
    """,
    # Enters no frame: only the resumptions count.
    "partial(object)": "write_gatt_char = functools.partial(object)",
}


@pytest.mark.parametrize("bottom", BOTTOMS.values(), ids=BOTTOMS)
def test_layered_patches_meet_recursion_error_at_the_depth_of_async_def_wrappers(bottom):
    # Each resumption of a patched write stands for the frame an `async def` wrapper would enter:
    # at every depth around the limit, a chain of patches and one of wrappers end alike.
    result = run_python(
        """
        import functools, sys, types
        class BleakClient:
        """ + textwrap.indent(textwrap.dedent(bottom), " " * 12) + """
        sys.modules["bleak"] = types.SimpleNamespace(BleakClient=BleakClient)
        from sensor import bleak_no_ack_patch

        def wrap(orig):
            async def write_gatt_char(self, char_specifier, data, response=None):
                return await orig(self, char_specifier, data, response=response)
            return write_gatt_char

        def outcome(write):
            try:
                write(BleakClient(), "x", b"").send(None)
            except BaseException as error:
                return type(error).__name__

        sys.setrecursionlimit(100)
        patched, wrapped, seen = BleakClient.write_gatt_char, BleakClient.write_gatt_char, set()
        for depth in range(1, 120):
            BleakClient._no_ack_patched = False  # lets apply() wrap the previous patch again
            bleak_no_ack_patch.apply(set())
            patched, wrapped = BleakClient.write_gatt_char, wrap(wrapped)
            ours, theirs = outcome(patched), outcome(wrapped)
            assert ours == theirs, (depth, ours, theirs)
            seen.add(ours)
        print(sorted(seen))
        """
    )
    assert (result.stdout, result.stderr) == ("['RecursionError', 'TypeError']\n", "")


@pytest.mark.parametrize("link", ["data", "__await__", "data of suspended writes"])
def test_long_chains_of_unstarted_writes_are_freed_without_recursing(link):
    # Each write holds the next as its data, or that one's __await__ iterator: freeing the first
    # frees them all, one inside the other. Suspended ones are closed on the way.
    result = run_python(
        f"""
        import sys, types, warnings
        warnings.simplefilter("ignore", RuntimeWarning)
        class BleakClient:
            async def write_gatt_char(self, char_specifier, data, response=None):
                await types.coroutine(lambda: (yield))()
        sys.modules["bleak"] = types.SimpleNamespace(BleakClient=BleakClient)
        from sensor import bleak_no_ack_patch
        bleak_no_ack_patch.apply()
        client, chain = BleakClient(), None
        for _ in range(200_000):
            chain = client.write_gatt_char("x", chain)
            if "{link}" == "__await__":
                chain = chain.__await__()
            elif "{link}" == "data of suspended writes":
                chain.send(None)
        del chain
        print("freed")
        """
    )
    assert (result.stdout, result.stderr) == ("freed\n", "")
