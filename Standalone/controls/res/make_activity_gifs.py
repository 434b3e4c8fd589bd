#!/usr/bin/env python3
"""Writes the ACTIVITY_* animations of the traffic display (32 x 16, four
frames, 200 ms each, endless): dots running left, right, both ways, or
standing grey. Run it from this folder; the GIFs are committed."""

PALETTE = [(0xF0, 0xF0, 0xF0), (0x2E, 0x7D, 0x32), (0x1F, 0x5F, 0xA8), (0xA0, 0xA0, 0xA0)]
W, H = 32, 16


def lzw(indexes, minimum):
    out, buf, count = bytearray(), 0, 0
    clear, end = 1 << minimum, (1 << minimum) + 1
    st = {}

    def reset():
        st.update(width=minimum + 1, limit=1 << (minimum + 1), dec=clear + 2, enc=clear + 2, first=True, dict={})

    def emit(code):
        nonlocal buf, count
        buf |= code << count
        count += st['width']
        while count >= 8:
            out.append(buf & 0xFF)
            buf >>= 8
            count -= 8
        if code in (clear, end):
            return
        if not st['first'] and st['dec'] < 4096:
            st['dec'] += 1
            if st['dec'] == st['limit'] and st['width'] < 12:
                st['width'] += 1
                st['limit'] <<= 1
        st['first'] = False

    reset()
    emit(clear)
    w = None
    for c in indexes:
        if w is None:
            w = c
            continue
        if (w, c) in st['dict']:
            w = st['dict'][(w, c)]
            continue
        emit(w)
        if st['enc'] < 4096:
            st['dict'][(w, c)] = st['enc']
            st['enc'] += 1
        else:
            emit(clear)
            reset()
        w = c
    emit(w)
    emit(end)
    if count:
        out.append(buf & 0xFF)
    blocks = bytearray()
    for i in range(0, len(out), 255):
        chunk = out[i:i + 255]
        blocks.append(len(chunk))
        blocks += chunk
    blocks.append(0)
    return bytes(blocks)


def gif(frames):
    g = bytearray(b'GIF89a') + W.to_bytes(2, 'little') + H.to_bytes(2, 'little') + bytes([0x81, 0, 0])
    for rgb in PALETTE:
        g += bytes(rgb)
    g += b'\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00'
    for pixels in frames:
        g += b'\x21\xf9\x04\x04' + (20).to_bytes(2, 'little') + b'\x00\x00'
        g += b'\x2c' + bytes(4) + W.to_bytes(2, 'little') + H.to_bytes(2, 'little') + b'\x00'
        g += bytes([2]) + lzw(pixels, 2)
    return bytes(g + b'\x3b')


def frame(dots):
    px = [0] * (W * H)
    for x, y, c in dots:
        for dy in range(3):
            for dx in range(3):
                if 0 <= x + dx < W and 0 <= y + dy < H:
                    px[(y + dy) * W + x + dx] = c
    return px


def run(direction, row, colour, step):
    return [(((4 + 8 * k + direction * 8 * step) % 32), row, colour) for k in range(3)]


def main():
    sets = {
        'ACTIVITY_RIGHT': [frame(run(1, 6, 1, s)) for s in range(4)],
        'ACTIVITY_LEFT': [frame(run(-1, 6, 2, s)) for s in range(4)],
        'ACTIVITY_BOTH': [frame(run(1, 2, 1, s) + run(-1, 10, 2, s)) for s in range(4)],
        'ACTIVITY_NOWHERE': [frame([(4 + 8 * k, 6, 3) for k in range(4) if k != s]) for s in range(4)],
    }
    for name, frames in sets.items():
        with open(name + '.gif', 'wb') as f:
            f.write(gif(frames))


if __name__ == '__main__':
    main()
