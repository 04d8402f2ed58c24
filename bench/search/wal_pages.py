#!/usr/bin/env python3
"""Which tables own the pages one batch's commits appended to the write-ahead log.

Reads the folders that search_bench leaves with KIVO_SEARCH_BENCH_DUMP=N:DIR[:K] and prints, for
each commit in DIR/crawl and DIR/live, the distinct pages by owner, split into pages that were
already in the database before the batches and pages past its old end; with K batches, the mean a
batch over all of DIR/crawl's commits. Then the term table's pages of the live batch that the
first crawled batch did not touch (those of the frequency updates of known words).

    bench/search/wal_pages.py DIR [K]
"""
import collections
import os
import shutil
import sqlite3
import struct
import sys
import tempfile


def commits(wal_path):
    """Lists of page numbers, one per commit, in log order (frames of the current salt only)."""
    with open(wal_path, 'rb') as f:
        data = f.read()
    if len(data) < 32:
        return []
    _, _, page_size, _, salt1, salt2 = struct.unpack('>IIIIII', data[:24])
    out, current, at = [], [], 32
    while at + 24 + page_size <= len(data):
        pgno, size_after, s1, s2 = struct.unpack('>IIII', data[at:at + 16])
        if (s1, s2) != (salt1, salt2):
            break
        current.append(pgno)
        if size_after:
            out.append(current)
            current = []
        at += 24 + page_size
    return out


def owners(folder):
    """Page number -> owning table or index, from dbstat over a scratch copy (log applied)."""
    scratch = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(folder)))
    try:
        for name in ('index.sqlite', 'index.sqlite-wal'):
            if os.path.exists(os.path.join(folder, name)):
                shutil.copy(os.path.join(folder, name), scratch)
        conn = sqlite3.connect(os.path.join(scratch, 'index.sqlite'))
        # A page dbstat does not list is on the free list (freed by a full-text merge).
        table = {pageno: name for name, pageno in conn.execute('SELECT name, pageno FROM dbstat')}
        conn.close()
        return table
    finally:
        shutil.rmtree(scratch)


def report(dir_, which, old_pages, batches=1):
    folder = os.path.join(dir_, which)
    wal = os.path.join(folder, 'index.sqlite-wal')
    table = owners(folder)
    result = []
    found = commits(wal)
    if batches > 1:
        total = collections.Counter()
        for pages in found:
            total.update(table.get(p, '(free list)') for p in set(pages))
        print(f'{which}: {len(found)} commits for {batches} batches; distinct pages a batch, by owner')
        for name, n in total.most_common():
            print(f'  {name:28} {n / batches:7.1f}')
        print(f'  {"all":28} {sum(total.values()) / batches:7.1f}')
        return [(list(dict.fromkeys(found[0])), table)] if found else []
    for i, pages in enumerate(found):
        distinct = list(dict.fromkeys(pages))
        by = collections.Counter()
        new = collections.Counter()
        for p in distinct:
            name = table.get(p, '(free list)')
            (new if p > old_pages else by)[name] += 1
        print(f'{which} commit {i + 1}: {len(pages)} frames, {len(distinct)} distinct pages')
        for name in sorted(set(by) | set(new), key=lambda n: -(by[n] + new[n])):
            print(f'  {name:28} {by[name] + new[name]:5}  (in the old file {by[name]}, past its end {new[name]})')
        result.append((distinct, table))
    return result


def main():
    dir_ = sys.argv[1]
    before = os.path.join(dir_, 'before', 'index.sqlite')
    page_size = 4096
    old_pages = os.path.getsize(before) // page_size
    print(f'database before the batch: {old_pages} pages')
    conn = sqlite3.connect(f'file:{before}?mode=ro', uri=True)
    sizes = collections.Counter(name for (name,) in conn.execute('SELECT name FROM dbstat'))
    conn.close()
    print('pages by owner before:', ', '.join(f'{n} {c}' for n, c in sizes.most_common()))
    batches = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    crawl = report(dir_, 'crawl', old_pages, batches)
    live = report(dir_, 'live', old_pages)
    if crawl and live:
        crawl_term = {p for p in crawl[0][0] if crawl[0][1].get(p) == 'term'}
        live_term = {p for p in live[0][0] if live[0][1].get(p) == 'term'}
        print(f'term pages: first crawled batch {len(crawl_term)} (new words), live batch {len(live_term)}; '
              f'only in the live one (frequency updates of known words) {len(live_term - crawl_term)}')


if __name__ == '__main__':
    main()
