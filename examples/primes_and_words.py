"""Example workload for the profiler: a little number crunching and text handling, with a
worker thread, so the report shows nested regions on more than one thread."""

import threading
from collections import Counter

TEXT = """the quick brown fox jumps over the lazy dog while the dog sleeps
and the fox runs over the hill to find the quick river where the fox drinks"""


def is_prime(n):
    if n < 2:
        return False
    divisor = 2
    while divisor * divisor <= n:
        if n % divisor == 0:
            return False
        divisor += 1
    return True


def primes_below(limit):
    return [n for n in range(limit) if is_prime(n)]


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def tokenize(text):
    return text.split()


def word_counts(text):
    return Counter(tokenize(text))


def summarize(counts, top):
    return ", ".join(f"{word}={count}" for word, count in counts.most_common(top))


def text_job(results):
    results["words"] = summarize(word_counts(TEXT * 20), 3)


def main():
    results = {}
    worker = threading.Thread(target=text_job, args=(results,))
    worker.start()
    primes = primes_below(2000)
    results["fib"] = fib(15)
    worker.join()
    print(f"{len(primes)} primes below 2000, fib(15) = {results['fib']}, top words: {results['words']}")


if __name__ == "__main__":
    main()
