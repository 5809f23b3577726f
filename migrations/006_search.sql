-- Accent- and case-insensitive name search: a search for "cafe" finds "Café"
-- anywhere in the name, served by trigram indexes.

CREATE EXTENSION IF NOT EXISTS unaccent WITH SCHEMA public;
CREATE EXTENSION IF NOT EXISTS pg_trgm WITH SCHEMA public;

-- Naming the dictionary makes the result independent of search_path, so the
-- function can be IMMUTABLE and used in indexes.
CREATE FUNCTION public.kv_unaccent(text) RETURNS text
LANGUAGE sql IMMUTABLE PARALLEL SAFE STRICT
AS $$ SELECT public.unaccent('public.unaccent'::regdictionary, $1) $$;

GRANT EXECUTE ON FUNCTION public.kv_unaccent(text) TO ${APP_ROLE};

CREATE INDEX products_name_unaccent_trgm ON pos.products
    USING gin (public.kv_unaccent(lower(name)) public.gin_trgm_ops);
CREATE INDEX customers_name_unaccent_trgm ON pos.customers
    USING gin (public.kv_unaccent(lower(name)) public.gin_trgm_ops);

-- Superseded by the trigram index above.
DROP INDEX IF EXISTS pos.products_search;
