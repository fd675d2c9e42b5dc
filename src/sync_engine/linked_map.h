#pragma once

#include <QHash>
#include <QList>
#include <atomic>
#include <list>
#include <utility>

namespace velmora {

// A map that keeps its keys in insertion order with O(1) look-up: a key keeps
// its place when its value is replaced, removal keeps the order of the rest, and
// a key removed and added again goes to the end.
//
// version() changes with every change of the map (and every access that could
// change a value in place), and no two maps ever share a version number: a
// holder can tell "unchanged since I looked" without comparing contents.
template <class K, class V> class LinkedMap {
    using List = std::list<std::pair<K, V>>;

public:
    using iterator = typename List::iterator;
    using const_iterator = typename List::const_iterator;

    LinkedMap() = default;
    LinkedMap(const LinkedMap& o) { *this = o; }
    LinkedMap& operator=(const LinkedMap& o) {
        if (this == &o) return *this;
        clear();
        for (const auto& [k, v] : o._items)
            insert(k, v);
        return *this;
    }
    // A moved-from map is empty, so it takes a version of its own.
    LinkedMap(LinkedMap&& o) noexcept
        : _items(std::move(o._items))
        , _index(std::move(o._index))
        , _version(o._version) {
        o._items.clear();
        o._index.clear();
        o._touch();
    }
    LinkedMap& operator=(LinkedMap&& o) noexcept {
        if (this == &o) return *this;
        _items = std::move(o._items);
        _index = std::move(o._index);
        _version = o._version;
        o._items.clear();
        o._index.clear();
        o._touch();
        return *this;
    }

    qsizetype size() const { return _index.size(); }
    void reserve(qsizetype size) { _index.reserve(size); }
    bool isEmpty() const { return _index.isEmpty(); }
    bool contains(const K& k) const { return _index.contains(k); }

    const V* find(const K& k) const {
        auto it = _index.constFind(k);
        return it == _index.constEnd() ? nullptr : &(*it)->second;
    }
    const std::pair<K, V>* findItem(const K& k) const {
        auto it = _index.constFind(k);
        return it == _index.constEnd() ? nullptr : &**it;
    }
    V* find(const K& k) {
        _touch();
        auto it = _index.find(k);
        return it == _index.end() ? nullptr : &(*it)->second;
    }

    // Inserts at the end, or replaces the value in place. The same value
    // again is no change (the version stays).
    void insert(const K& k, V v) {
        auto it = _index.find(k);
        if (it != _index.end()) {
            if ((*it)->second == v) return;
            _touch();
            (*it)->second = std::move(v);
            return;
        }
        _touch();
        _items.emplace_back(k, std::move(v));
        _index.insert(k, std::prev(_items.end()));
    }

    bool remove(const K& k) {
        auto it = _index.find(k);
        if (it == _index.end()) return false;
        _touch();
        _items.erase(*it);
        _index.erase(it);
        return true;
    }

    void clear() {
        _touch();
        _items.clear();
        _index.clear();
    }

    QList<K> keys() const {
        QList<K> out;
        out.reserve(size());
        for (const auto& kv : _items)
            out.append(kv.first);
        return out;
    }

    const_iterator begin() const { return _items.begin(); }
    const_iterator end() const { return _items.end(); }
    iterator begin() {
        _touch();
        return _items.begin();
    }
    iterator end() { return _items.end(); }

    quint64 version() const { return _version; }

    bool operator==(const LinkedMap& o) const { return _items == o._items; }

private:
    static quint64 _nextVersion() {
        static std::atomic<quint64> counter{0};
        return ++counter;
    }
    void _touch() { _version = _nextVersion(); }

    List _items;
    QHash<K, iterator> _index;
    quint64 _version = _nextVersion();
};

} // namespace velmora
