-- The header additions of the benchmark's rule set (bench/milter-bench.conf
-- gives the daemon the same): "X-Spam-Flag: YES" adds "X-QuilD: spam", a
-- subject with the word invoice adds "X-QuilD-Invoice: yes". The regular
-- expressions themselves run in rspamd's regexp module (rspamd.conf); this
-- postfilter turns the symbols they set into milter header additions.
local added = {
  QD_BENCH_SPAM_FLAG = { 'X-QuilD', 'spam' },
  QD_BENCH_INVOICE = { 'X-QuilD-Invoice', 'yes' },
}

rspamd_config:register_symbol({
  name = 'QD_BENCH_HEADERS',
  type = 'postfilter',
  callback = function(task)
    local headers = {}
    for symbol, header in pairs(added) do
      if task:has_symbol(symbol) then
        headers[header[1]] = header[2]
      end
    end
    if next(headers) then
      task:set_milter_reply({ add_headers = headers })
    end
  end,
})
