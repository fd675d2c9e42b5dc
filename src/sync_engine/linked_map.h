#pragma once

#include <QHash>
#include <QList>
#include <list>
#include <utility>

namespace velmora {

// A map that keeps its keys in insertion order with O(1) look-up: a key keeps
// its place when its value is replaced, removal keeps the order of the rest, and
// a key removed and added again goes to the end.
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
    LinkedMap(LinkedMap&&) noexcept = default;
    LinkedMap& operator=(LinkedMap&&) noexcept = default;

    qsizetype size() const { return _index.size(); }
    bool isEmpty() const { return _index.isEmpty(); }
    bool contains(const K& k) const { return _index.contains(k); }

    const V* find(const K& k) const {
        auto it = _index.constFind(k);
        return it == _index.constEnd() ? nullptr : &(*it)->second;
    }
    V* find(const K& k) {
        auto it = _index.find(k);
        return it == _index.end() ? nullptr : &(*it)->second;
    }

    // Inserts at the end, or replaces the value in place.
    void insert(const K& k, V v) {
        auto it = _index.find(k);
        if (it != _index.end()) {
            (*it)->second = std::move(v);
            return;
        }
        _items.emplace_back(k, std::move(v));
        _index.insert(k, std::prev(_items.end()));
    }

    bool remove(const K& k) {
        auto it = _index.find(k);
        if (it == _index.end()) return false;
        _items.erase(*it);
        _index.erase(it);
        return true;
    }

    void clear() {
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
    iterator begin() { return _items.begin(); }
    iterator end() { return _items.end(); }

    bool operator==(const LinkedMap& o) const { return _items == o._items; }

private:
    List _items;
    QHash<K, iterator> _index;
};

} // namespace velmora
